// Builds the embedded web app: every file of src/ is copied to the output folder (default
// dist/, or the folder given as the first argument); html, css and js lose comments, line
// indentation and blank lines. The node embeds exactly the files this writes.
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const srcDir = join(here, 'src');
const outDir = resolve(process.argv[2] ?? join(here, 'dist'));

function minify(text, ext) {
  if (ext === '.css') text = text.replace(/\/\*[\s\S]*?\*\//g, '');
  if (ext === '.html') text = text.replace(/<!--[\s\S]*?-->/g, '');
  // Only whole-line comments in scripts: a "//" inside a string or a URL must stay.
  if (ext === '.js') text = text.replace(/^\s*\/\/.*$/gm, '');
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.length > 0)
    .join('\n') + '\n';
}

async function walk(dir) {
  const files = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...(await walk(path)));
    else if (entry.isFile()) files.push(path);
  }
  return files;
}

await rm(outDir, { recursive: true, force: true });
for (const file of await walk(srcDir)) {
  const target = join(outDir, relative(srcDir, file));
  await mkdir(dirname(target), { recursive: true });
  const ext = extname(file).toLowerCase();
  if (['.html', '.css', '.js'].includes(ext)) {
    await writeFile(target, minify(await readFile(file, 'utf8'), ext));
  } else {
    await writeFile(target, await readFile(file));
  }
}
