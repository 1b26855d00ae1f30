// A client connection handed over to a connection handler (WebSocket streams, reverse proxies)
// once the router's steps have admitted its request. Boost.Beast types: include only from
// src/http, src/streams and src/proxy.
#pragma once

#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "web/http_types.hpp"

namespace mm::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // The client socket; a handler may move it out (a WebSocket stream takes it over).
  virtual boost::beast::tcp_stream& Stream() = 0;
  // Bytes already read from the socket past the request header.
  virtual boost::beast::flat_buffer& Buffer() = 0;
  // The request's parser after its header: the body, if any, is still to be read from Stream()
  // through Buffer(). Its header is parser.get().
  virtual RequestParser& Parser() = 0;
  // The peer's IP address.
  virtual std::string RemoteAddress() const = 0;

  // Sends `response` as the answer to the request (used for refusals before an upgrade or a
  // forward) and lets the server go on with the connection (next request, or close).
  virtual void Reply(web::Response response) = 0;
  // The handler is done with a connection it answered itself: with keep_alive the server reads
  // the next request from Stream(), else it closes the socket (unless the handler moved it out).
  virtual void Finish(bool keep_alive) = 0;
};

}  // namespace mm::http
