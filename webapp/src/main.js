// Placeholder app: shows whether the node answers. The real single-page app replaces it.
const app = document.getElementById('app');

async function check() {
  try {
    const answer = await fetch('/ping', { cache: 'no-store' });
    app.textContent = answer.ok ? 'Ferncask node is online.' : 'Ferncask node did not answer.';
  } catch {
    app.textContent = 'Ferncask node is offline.';
  }
}

check();
