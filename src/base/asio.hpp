#pragma once

// The project's one way of naming Asio: the Boost flavour, C++20 coroutines, awaitable operators.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quill {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

template <class T = void>
using Task = asio::awaitable<T>;

// Completion tokens that hand errors back as values instead of throwing.
inline constexpr auto useTask = asio::as_tuple(asio::use_awaitable);

}  // namespace quill
