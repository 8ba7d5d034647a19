#include "foundation/mime_types.h"

const std::map<std::string, std::string, std::less<>> mime_type_table {
  {"css", "text/css"},
  {"gif", "image/gif"},
  {"htm", "text/html"},
  {"html", "text/html"},
  {"ico", "image/x-icon"},
  {"jpeg", "image/jpeg"},
  {"jpg", "image/jpeg"},
  {"js", "application/javascript"},
  {"json", "application/json"},
  {"png", "image/png"},
  {"svg", "image/svg+xml"},
  {"ttf", "font/ttf"},
  {"txt", "text/plain"},
  {"woff2", "font/woff2"},
  {"xml", "text/xml"},
};

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  auto found = mime_type_table.find(extension);
  if (found == mime_type_table.end()) {
    return std::nullopt;
  }
  return found->second;
}
