// The credential files: the CA bundle, the client certificate and key, and the bearer token.
// Owns their checked content and follows the files: a file that changes (another device, inode,
// size or modification time, links followed, so an atomic Secret update counts) is read again
// and checked by the same rules as at start; one that fails the checks leaves the previous
// content in use. A file whose content is the same as before changes nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovik::agent {

// The shortest bearer token taken: a shorter one could not be masked in the logs without
// hiding other text, and is no secret worth the name.
inline constexpr std::size_t MIN_TOKEN_BYTES = 8;

// A credential file that cannot be used: unreadable, without its PEM block, a key that group
// or others may read, a token that is empty, shorter than MIN_TOKEN_BYTES or holds a control
// character. The text names the variable and the path.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The paths, each empty when not set.
struct CredentialPaths {
  std::string ca_file{};    // AGENT_TLS_CA_FILE: the only certificates trusted for the master
  std::string cert_file{};  // AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE: the client identity
  std::string key_file{};
  std::string token_file{};  // AGENT_TOKEN_FILE
};

// What identifies one version of a file. The mode is part of it, so that a key whose mode is
// mended is looked at again.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  mode_t mode = 0;
  bool operator==(const FileStamp& other) const;
};

// What a refresh took in.
struct CredentialChanges {
  bool tls = false;    // the CA bundle, the certificate or the key
  bool token = false;  // the bearer token
};

class Credentials {
 public:
  enum Kind : std::size_t { ca, cert, key, token, kinds };

  Credentials() = default;  // nothing set
  // Reads and checks every file that is set. Throws CredentialError for the first that fails,
  // and when only one of the certificate and the key is set.
  static Credentials load(const CredentialPaths& paths);

  const std::string& path(Kind kind) const { return files_[kind].path; }
  // The checked content: PEM text, or the token without its final line break.
  const std::string& content(Kind kind) const { return files_[kind].content; }
  bool has(Kind kind) const { return !files_[kind].path.empty(); }

  // Looks at the stamp of every file that is set and reads again those that changed, or every
  // one with `every_file`. A file that passes is taken (INFO "Credential file changed; re-read"
  // when its content differs); one that fails keeps the previous content, with one
  // WARNING "Credential file could not be used; keeping the previous one" per change of the
  // file (each `every_file` refresh warns again). Never throws.
  CredentialChanges refresh(bool every_file = false);

 private:
  struct File {
    std::string path;
    std::string content;
    FileStamp stamp{};
    std::optional<FileStamp> refused;  // the version that failed last, warned about once
  };
  std::array<File, kinds> files_;
  // The certificate's and the key's stamps when they were last found not to belong together.
  std::optional<std::pair<FileStamp, FileStamp>> refused_pair_;
};

namespace detail {
// A token file's content as it is sent: a final line break dropped; CredentialError for an empty
// one, one shorter than MIN_TOKEN_BYTES or one with a control character.
std::string checked_token(const std::string& path, std::string token);
// The file's checked content for `kind`, and its stamp; throws CredentialError.
std::string read_credential(Credentials::Kind kind, const std::string& path, FileStamp& stamp);
// Where `path` leads now (stat, links followed); nothing when it cannot be examined.
std::optional<FileStamp> stamp_of(const std::string& path);
}  // namespace detail

}  // namespace tovik::agent
