// The HTTP messages the hub reads and writes: whole requests and responses
// with their bodies in memory; and the streamed one-shot downloads it serves,
// which the host-facts adapter makes of its captures (here, beneath both).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vo {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The body of a response sent piece by piece (chunked transfer; to an
// HTTP/1.0 client, until the connection closes): each call fills `chunk` with
// the next piece (not empty) and returns true, or returns false at the end.
// Called on a worker, one piece at a time, the next only once the previous one
// is written, so memory holds one piece; may block. What it raises ends the
// transfer and the connection. Dropped unfinished when the client goes away.
using BodyChunks = std::function<bool(std::string& chunk)>;

// A one-shot download of a body too large to hold: fills the response's status
// and headers for the request and returns the body's pieces (or nothing, when
// the response's own body is the whole of it). Runs on a worker thread; may
// block; what it raises becomes status 500.
using StreamedDownload = std::function<BodyChunks(HttpResponse& response, const HttpRequest& request)>;

// An answer put off: the connection waits `delay` on its own timer (no thread
// waits), then runs `then` on a worker, which fills the response. An empty
// `then` puts nothing off.
struct LaterResponse {
  std::chrono::milliseconds delay{0};
  std::function<void(HttpResponse& response)> then;
};

}  // namespace vo
