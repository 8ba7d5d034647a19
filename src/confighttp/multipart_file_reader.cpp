#include "confighttp/multipart_file_reader.h"

#include <algorithm>

namespace confighttp {

  namespace {
    constexpr std::string_view empty_line = "\r\n\r\n";
    constexpr std::string_view filename_start = "filename=\"";
  }  // namespace

  multipart_file_reader::multipart_file_reader(std::string_view content_type) {
    auto boundary = content_type.find("boundary=");
    if (boundary == std::string_view::npos) {
      phase_ = phase::ended;
      return;
    }
    has_boundary_ = true;
    delimiter_ = "--" + std::string(content_type.substr(boundary + 9));
  }

  void multipart_file_reader::feed(std::string_view piece, const std::function<void(std::string_view)> &data) {
    if (phase_ == phase::file_read || phase_ == phase::ended) {
      return;
    }
    pending_.append(piece);
    while (true) {
      switch (phase_) {
        case phase::before_first_delimiter: {
          auto found = pending_.find(delimiter_);
          if (found == std::string::npos) {
            // Only a delimiter's start can matter of what came so far.
            pending_.erase(0, pending_.size() - std::min(pending_.size(), delimiter_.size() - 1));
            return;
          }
          pending_.erase(0, found);
          phase_ = phase::part_head;
          break;
        }
        case phase::part_head: {
          // The head runs from the delimiter to the first empty line.
          auto blank = pending_.find(empty_line);
          if (blank == std::string::npos) {
            if (pending_.size() > longest_part_head) {
              phase_ = phase::ended;
              pending_.clear();
            }
            return;
          }
          auto head = std::string_view(pending_).substr(0, blank);
          // A name found in one part stays in force for later parts.
          if (auto start = head.find(filename_start); start != std::string_view::npos) {
            start += filename_start.size();
            if (auto end = head.find('"', start); end != std::string_view::npos) {
              name_ = std::string(head.substr(start, end - start));
            }
          }
          pending_.erase(0, blank + empty_line.size());
          content_judged_ = 0;
          phase_ = phase::part_content;
          break;
        }
        case phase::part_content:
          read_part_content(data);
          if (phase_ == phase::part_content || phase_ == phase::file_read) {
            return;
          }
          break;
        case phase::file_read:
        case phase::ended:
          return;
      }
    }
  }

  void multipart_file_reader::read_part_content(const std::function<void(std::string_view)> &data) {
    // A named part with any content is the file part, once its end comes.
    const bool named = !name_.empty();
    auto end = pending_.find(delimiter_);
    if (end == std::string::npos) {
      // Held back: a delimiter's possible start, and before it the line
      // break that is not part of the content when the delimiter follows.
      auto safe = pending_.size() - std::min(pending_.size(), delimiter_.size() - 1 + 2);
      if (named && safe > 0) {
        data(std::string_view(pending_).substr(0, safe));
        file_size_ += safe;
      }
      content_judged_ += safe;
      pending_.erase(0, safe);
      return;
    }
    // At least two bytes were held back, so both of the content's last bytes are here.
    const bool empty = content_judged_ == 0 && end == 0;
    auto kept = end >= 2 && pending_[end - 2] == '\r' ? end - 2 : end;
    if (named && !empty) {
      if (kept > 0) {
        data(std::string_view(pending_).substr(0, kept));
        file_size_ += kept;
      }
      phase_ = phase::file_read;
      pending_.clear();
      return;
    }
    pending_.erase(0, end);
    phase_ = phase::part_head;
  }

}  // namespace confighttp
