// Asio's and Beast's non-template parts (the scheduler, the reactor, sockets, Beast's parser, field
// table, WebSocket framing and zlib), compiled once here instead of in every file that includes
// them (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, set for every target).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
