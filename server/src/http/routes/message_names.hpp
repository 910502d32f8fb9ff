#pragma once

#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "http/message/route_input.hpp"

// The routes speak in the words of the HTTP message model: its names, unqualified, inside
// velk::http::routes (functions keep overloading with the routes' own of the same name).
namespace velk::http::routes {

using message::body_too_large_error;
using message::BodyReader;
using message::BodySource;
using message::gather_body;
using message::Header;
using message::Headers;
using message::read_body_error;
using message::Request;
using message::Response;
using message::StringBody;

using message::AdminPathIds;
using message::api_key_listed;
using message::bearer_secret;
using message::CoreIdRule;
using message::ct_eq;
using message::header_text;
using message::is_header_text;
using message::list_contains;
using message::match_admin_agent_path;
using message::match_admin_core_path;
using message::match_admin_key_path;
using message::parse_json_body;
using message::parse_query;
using message::percent_decode;
using message::query_flag;
using message::query_u64;
using message::query_value;
using message::QueryMap;
using message::read_json_body;
using message::read_json_text_body;
using message::request_core_id;
using message::request_path;

using message::error_response;
using message::ErrorBody;
using message::json_response;
using message::json_text_response;
using message::to_json;

using message::RouteHandler;
using message::RouteInput;

}  // namespace velk::http::routes
