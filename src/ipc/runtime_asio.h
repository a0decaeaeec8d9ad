#pragma once
// The runtime's Boost.Asio executors, for code that composes Asio operations (timers, sockets,
// coroutines). Heavy: include it only in .cpp files that need Asio.
#include <boost/asio/thread_pool.hpp>

namespace tarnlex::ipc {

boost::asio::thread_pool& runtime_pool();

}  // namespace tarnlex::ipc
