// multipart/form-data bodies: text fields and uploaded files, read line by
// line from the body counter so that exactly the declared bytes are taken.
#include <cerrno>
#include <cstring>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/files.h"
#include "web/forms/form_fields.h"

namespace kestrune::web {
namespace {

// A body line longer than this is handed out in pieces: a boundary line is
// short, so a piece can only be content.
constexpr std::size_t kMaxBodyLine = 64 * 1024;
// Uploads one request may leave on disk; further file parts are read and
// dropped, so one body cannot fill the temporary folder with files.
constexpr int kMaxUploadsPerRequest = 64;

// Lines of the body without their LF and trailing CRs.
class BodyLines {
 public:
  explicit BodyLines(const BodySource& source) : source_(source) {}
  std::optional<std::string> next() {
    for (;;) {
      std::size_t end = buffer_.find('\n', at_);
      if (end != std::string::npos || buffer_.size() - at_ >= kMaxBodyLine || ended_) {
        if (end == std::string::npos) {
          if (at_ >= buffer_.size()) return std::nullopt;
          end = std::min(buffer_.size(), at_ + kMaxBodyLine);
        }
        std::string line = buffer_.substr(at_, end - at_);
        at_ = end < buffer_.size() && buffer_[end] == '\n' ? end + 1 : end;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      buffer_.erase(0, at_);
      at_ = 0;
      char chunk[16 * 1024];
      long got = source_(chunk, sizeof chunk);
      if (got <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

 private:
  const BodySource& source_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// The text of parameter `key` in a Content-Disposition line: between the
// first pair of double quotes after `key=`, or up to ";" when unquoted. The
// key must start a parameter, so "name" is never found inside "filename".
std::optional<std::string> disposition_parameter(std::string_view line, std::string_view key) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = foundation::find_ignore_case(line.substr(from), key);
    if (at == std::string_view::npos) return std::nullopt;
    at += from;
    std::size_t after = at + key.size();
    const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == ';' || line[at - 1] == '\t';
    if (starts && after < line.size() && line[after] == '=') {
      std::string_view rest = line.substr(after + 1);
      if (!rest.empty() && rest[0] == '"') {
        std::size_t close = rest.find('"', 1);
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      return std::string(rest.substr(0, rest.find(';')));
    }
    from = at + 1;
  }
}

std::string without_folder(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

void trim_end(std::string& text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.pop_back();
}

// One uploaded file being written: buffered, checked writes.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() { close(); }
  bool create(const std::string& directory) {
    fd_ = foundation::create_unique_file(foundation::path_join(directory, "input_XXXXXX"), path_);
    return fd_ >= 0;
  }
  void write(std::string_view bytes) {
    buffer_.append(bytes);
    size_ += bytes.size();
    if (buffer_.size() >= 64 * 1024) flush();
  }
  void flush() {
    if (fd_ >= 0 && !buffer_.empty() && !platform::write_all(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
  }
  // False when a write failed (the file is then removed).
  bool close() {
    if (fd_ < 0) return !failed_;
    flush();
    if (!platform::close_descriptor(fd_)) failed_ = true;
    fd_ = -1;
    if (failed_) foundation::remove_file(path_);
    return !failed_;
  }
  // Forgets the file (closing it first); a finished file stays on disk.
  void reset() {
    close();
    failed_ = false;
    path_.clear();
    buffer_.clear();
    size_ = 0;
  }
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  bool failed_ = false;
  std::string path_;
  std::string buffer_;
  std::size_t size_ = 0;
};

class MultipartDecoder {
 public:
  MultipartDecoder(const UploadTarget& uploads, std::vector<FormField>& out) : uploads_(uploads), out_(out) {}

  void run(std::string_view content_type, const BodySource& source) {
    std::size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos) {
      foundation::log_error("INPUT: Can't find boundary in mime contents %s", std::string(content_type).c_str());
      boundary_ = "none";
      boundary_known_ = false;
    } else {
      boundary_ = std::string(content_type.substr(at + 9));
      boundary_ = boundary_.substr(0, boundary_.find(';'));
      if (boundary_.size() >= 2 && boundary_.front() == '"' && boundary_.back() == '"') {
        boundary_ = boundary_.substr(1, boundary_.size() - 2);
      }
    }
    BodyLines lines(source);
    while (std::optional<std::string> line = lines.next()) take(*line);
    end_part();
  }

 private:
  bool is_boundary(const std::string& line) {
    if (!boundary_known_ && !line.empty() && line[0] == '-') {
      boundary_ = line.substr(std::min<std::size_t>(2, line.size()));
      boundary_known_ = true;
      foundation::log_debug("INPUT: Setup New Boundry to be = {%s}", boundary_.c_str());
    }
    return !boundary_.empty() && line.size() >= 2 + boundary_.size() && line.compare(2, boundary_.size(), boundary_) == 0;
  }

  void take(const std::string& line) {
    if (is_boundary(line)) {
      end_part();
      in_part_ = true;
      in_headers_ = true;
      return;
    }
    if (!in_part_) return;  // the preamble before the first boundary
    if (in_headers_) {
      header(line);
      return;
    }
    body(line);
  }

  void header(const std::string& line) {
    if (line.size() >= 20 && foundation::equals_ignore_case(std::string_view(line).substr(0, 20), "content-disposition:")) {
      if (auto name = disposition_parameter(line, "name")) name_ = percent_decode(*name);
      if (auto file = disposition_parameter(line, "filename")) {
        file_name_ = percent_decode(*file);
        foundation::log_debug("INPUT: name = {%s}, filename = {%s}", name_ ? name_->c_str() : "",
                              file_name_->c_str());
      }
    } else if (line.size() >= 12 && foundation::equals_ignore_case(std::string_view(line).substr(0, 12), "content-type")) {
      std::size_t colon = line.find(':');
      std::size_t from = colon == std::string::npos ? line.size() : colon + 1;
      while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
      part_type_ = line.substr(from, line.find_first_of(";\r\n", from) - from);
    } else if (line.size() <= 3) {
      in_headers_ = false;
    } else {
      foundation::log_error("INPUT: Unknown (unexpected) {%s}", line.c_str());
    }
  }

  void body(const std::string& line) {
    if (!file_name_) {
      std::string piece = line;
      trim_end(piece, " \r");
      text_ += piece;
      text_ += '\n';
      return;
    }
    if (file_name_->empty()) return;  // a file field left empty: no variable
    if (!file_started_) {
      start_file();
    } else if (pending_) {
      upload_.write(*pending_);
      upload_.write("\n");
    }
    pending_ = line;
  }

  void start_file() {
    file_started_ = true;
    if (uploads_made_ >= kMaxUploadsPerRequest) {
      foundation::log_error("INPUT: Failed to create Temp File {%s} {more than %d uploads in one request}",
                            file_name_->c_str(), kMaxUploadsPerRequest);
      return;
    }
    if (!upload_.create(uploads_.directory)) {
      foundation::log_error("INPUT: Failed to create Temp File {%s} {%s}", file_name_->c_str(),
                            platform::error_text(errno).c_str());
      return;
    }
    ++uploads_made_;
    foundation::log_debug("INPUT: Temp File {%s}", upload_.path().c_str());
    const std::string client_name = without_folder(*file_name_);
    const std::string type = part_type_ ? *part_type_ : std::string(upload_content_type(*file_name_));
    upload_.write(client_name);
    upload_.write("\n");
    upload_.write(type);
    upload_.write("\n");
    foundation::log_debug("INPUT: File = {%s}, Value = {%s}", client_name.c_str(), type.c_str());
  }

  void end_part() {
    const bool had_file = upload_.is_open();
    if (had_file) {
      if (pending_) {
        upload_.write(*pending_);
        upload_.write("\n");
      }
      foundation::log_debug("INPUT: File size = %zu", upload_.size());
    }
    bool file_ok = had_file && upload_.close();
    if (name_) {
      if (file_name_ && !file_name_->empty()) {
        // An upload whose file could not be made (or written) still sets its
        // field, with no file: the command sees that nothing arrived.
        out_.push_back({*name_, std::nullopt, file_ok ? upload_.path() : std::string()});
      } else if (!file_name_) {
        trim_end(text_, "\n\r ");
        out_.push_back({*name_, percent_decode(text_), {}});
      }
    } else if (file_ok) {
      foundation::remove_file(upload_.path());  // nobody would delete it
    }
    name_.reset();
    file_name_.reset();
    part_type_.reset();
    text_.clear();
    pending_.reset();
    file_started_ = false;
    upload_.reset();
  }

  const UploadTarget& uploads_;
  std::vector<FormField>& out_;
  std::string boundary_;
  bool boundary_known_ = true;
  bool in_part_ = false;
  bool in_headers_ = false;
  std::optional<std::string> name_;
  std::optional<std::string> file_name_;
  std::optional<std::string> part_type_;
  std::string text_;
  std::optional<std::string> pending_;
  bool file_started_ = false;
  int uploads_made_ = 0;
  UploadFile upload_;
};

}  // namespace

void decode_multipart(std::string_view content_type, const BodySource& source, const UploadTarget& uploads,
                      std::vector<FormField>& out) {
  MultipartDecoder decoder(uploads, out);
  decoder.run(content_type, source);
}

}  // namespace kestrune::web
