#pragma once
// Asio access to the shared asynchronous runtime, for source files that run
// sockets or timers on it. Include only from .cpp files.

#include "core/runtime/shared_async.hpp"

#include <boost/asio/io_context.hpp>

namespace dovrel::runtime {

boost::asio::io_context& shared_async_io_context();

}  // namespace dovrel::runtime
