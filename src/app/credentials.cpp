#include "app/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/file.hpp"
#include "app/log.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

constexpr const char* VARIABLES[Credentials::kinds] = {"AGENT_TLS_CA_FILE", "AGENT_TLS_CERT_FILE",
                                                       "AGENT_TLS_KEY_FILE", "AGENT_TOKEN_FILE"};

// Credential files are small; anything larger is not one.
constexpr std::size_t MAX_CREDENTIAL_BYTES = 1024 * 1024;

FileStamp stamp_from(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
}

[[noreturn]] void refuse(Credentials::Kind kind, const std::string& reason) {
  throw CredentialError(std::string(VARIABLES[kind]) + ": " + reason);
}

void require_pem(Credentials::Kind kind, const std::string& path, const std::string& content) {
  if (content.find("-----BEGIN CERTIFICATE") == std::string::npos) {
    refuse(kind, path + " holds no PEM CERTIFICATE block");
  }
}

// Like ssh: a private key that others can read is not used at all.
void require_private_mode(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  refuse(Credentials::key,
         path + " can be read by group or others (mode " + mode + "); make it 0600 or 0400");
}

void require_key(const std::string& path, const std::string& content) {
  if (content.find("-----BEGIN ") == std::string::npos ||
      content.find("PRIVATE KEY-----") == std::string::npos) {
    refuse(Credentials::key, path + " holds no PEM private key block");
  }
}

std::string checked_token(const std::string& path, std::string token) {
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) refuse(Credentials::token, path + " is empty");
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    // Also keeps the header from being split: no CR, LF or NUL can reach it.
    if (c < 0x20 || c == 0x7F) refuse(Credentials::token, path + " holds a control character");
  }
  return token;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         mode == other.mode;
}

namespace detail {

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::string read_credential(Credentials::Kind kind, const std::string& path, FileStamp& stamp) {
  std::string content;
  struct stat st {};
  try {
    // The mode, the stamp and the content all come from the one open file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw errno_error(path);
    if (::fstat(fd.get(), &st) != 0) throw errno_error(path);
    if (kind == Credentials::key) require_private_mode(path, st);
    content = read_all(fd.get(), path, &st, MAX_CREDENTIAL_BYTES);
  } catch (const std::system_error& e) {
    refuse(kind, e.what());
  }
  stamp = stamp_from(st);
  switch (kind) {
    case Credentials::ca:
    case Credentials::cert:
      require_pem(kind, path, content);
      return content;
    case Credentials::key:
      require_key(path, content);
      return content;
    case Credentials::token:
    case Credentials::kinds:
      break;
  }
  return checked_token(path, std::move(content));
}

}  // namespace detail

Credentials Credentials::load(const CredentialPaths& paths) {
  if (paths.cert_file.empty() != paths.key_file.empty()) {
    throw CredentialError("AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE must be set together");
  }
  Credentials c;
  c.files_[ca].path = paths.ca_file;
  c.files_[cert].path = paths.cert_file;
  c.files_[key].path = paths.key_file;
  c.files_[token].path = paths.token_file;
  for (std::size_t k = 0; k < kinds; ++k) {
    File& file = c.files_[k];
    if (!file.path.empty()) {
      file.content = detail::read_credential(static_cast<Kind>(k), file.path, file.stamp);
    }
  }
  return c;
}

CredentialChanges Credentials::refresh(bool every_file) {
  CredentialChanges changes;
  for (std::size_t k = 0; k < kinds; ++k) {
    File& file = files_[k];
    if (file.path.empty()) continue;
    const std::optional<FileStamp> now = detail::stamp_of(file.path);
    if (!every_file && now && *now == file.stamp) continue;
    // A version already refused is not read again until it changes (or a reload asks); a file
    // that is gone has no stamp, and is warned about once until it is back.
    const FileStamp seen = now.value_or(FileStamp{});
    if (!every_file && file.refused && *file.refused == seen) continue;
    FileStamp stamp{};
    try {
      std::string content = detail::read_credential(static_cast<Kind>(k), file.path, stamp);
      file.refused.reset();
      file.stamp = stamp;
      if (content == file.content) continue;
      file.content = std::move(content);
      LOG.info("Credential file changed; re-read", {{"path", file.path}});
      (k == token ? changes.token : changes.tls) = true;
    } catch (const CredentialError& e) {
      file.refused = seen;
      LOG.warning("Credential file could not be used; keeping the previous one",
                  {{"path", file.path}, {"error", std::string(e.what())}});
    }
  }
  return changes;
}

}  // namespace tovik::agent
