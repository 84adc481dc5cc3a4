// The one translation unit that compiles Asio, Asio's TLS layer and Beast (the rest of the node
// includes their headers with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION set, so the implementation is compiled only here).
#include <utility>  // Boost 1.74's awaitable header misses it

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
