#pragma once
// The request and reply types shared by the HTTP frame, its layers and handlers.
// Bodies are held in memory: every reply of this server (JSON, documents,
// front-end files, uploaded artifacts) is bounded in size.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qm::api {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace qm::api
