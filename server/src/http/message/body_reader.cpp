/*
 * Serves piecewise reading from a single read(): the first call passes on its result, later ones
 * give the empty text.
 */
#include <string>

#include "http/message/http_message.hpp"

namespace velk::http::message {

boost::asio::awaitable<Result<std::string>> BodyReader::read_piece(std::uint64_t limit) {
  if (whole_piece_given_) co_return std::string();
  whole_piece_given_ = true;
  Result<std::string> whole = co_await read(limit);
  co_return whole;
}

}  // namespace velk::http::message
