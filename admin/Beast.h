#pragma once
// Boost.Asio and Boost.Beast as the endpoint's transport uses them, with the short
// namespace names of Beast's own examples. Only the transport's files include this.

// Beast's string views are std::string_view.
#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW
#endif

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace telvaro {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

}  // namespace telvaro
