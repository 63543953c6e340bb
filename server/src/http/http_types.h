#pragma once
// The request and reply types shared by the HTTP frame, its layers and handlers.
// Request bodies are held in memory (every route bounds them). A reply body is
// text in memory, or a source pulled in pieces as it is written (body_stream.h),
// for bodies whose size the server does not bound, such as files.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/body_stream.h"

namespace qm::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = ReplyMessage;

}  // namespace qm::http
