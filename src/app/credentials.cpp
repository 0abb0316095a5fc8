#include "app/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/certificate.hpp"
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

std::string mode_text(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// Like ssh: a private key that others can read is not used at all. As PostgreSQL allows it, a key
// of root's or the agent's own may also be read by the agent's own group (0640 or 0440 with the
// process's group): what a Kubernetes Secret with the pod's fsGroup gives an agent that is not
// root.
bool own_group_may_read(const struct stat& st) {
  return (st.st_mode & 037) == 0 && st.st_gid == ::getegid() &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
}
void require_private_mode(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 077) == 0 || own_group_may_read(st)) return;
  refuse(Credentials::key, path + " can be read by group or others (mode " + mode_text(st) +
                               "); make it 0600 or 0400");
}

void require_key(const std::string& path, const std::string& content) {
  if (content.find("-----BEGIN ") == std::string::npos ||
      content.find("PRIVATE KEY-----") == std::string::npos) {
    refuse(Credentials::key, path + " holds no PEM private key block");
  }
}

constexpr const char* KEY_MISMATCH = "AGENT_TLS_KEY_FILE does not match AGENT_TLS_CERT_FILE";

// A token others can read is still used (refusing it could stop a running fleet), but said.
void warn_readable_token(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 044) == 0) return;
  LOG.warning("Token file can be read by group or others",
              {{"path", path}, {"mode", mode_text(st)}});
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         mode == other.mode;
}

namespace detail {

std::string checked_token(const std::string& path, std::string token) {
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) refuse(Credentials::token, path + " is empty");
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    // Also keeps the header from being split: no CR, LF or NUL can reach it.
    if (c < 0x20 || c == 0x7F) refuse(Credentials::token, path + " holds a control character");
  }
  // Masked in every log record, a token of a few bytes would hide every text that holds them
  // (a "1" in every number), and it is guessed as quickly.
  if (token.size() < MIN_TOKEN_BYTES) {
    refuse(Credentials::token,
           path + " holds a token shorter than " + std::to_string(MIN_TOKEN_BYTES) + " bytes");
  }
  return token;
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::string read_credential(Credentials::Kind kind, const std::string& path, FileStamp& stamp) {
  std::string content;
  struct stat st {};
  try {
    // The mode, the stamp and the content all come from the one open file. Opened without
    // waiting (a FIFO there would block the open until a writer came), then refused unless
    // it is a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw errno_error(path);
    st = regular_file_status(fd.get(), path);
    if (kind == Credentials::key) require_private_mode(path, st);
    if (kind == Credentials::token) warn_readable_token(path, st);
    content = read_all(fd.get(), path, &st, MAX_CREDENTIAL_BYTES);
  } catch (const std::system_error& e) {
    refuse(kind, e.what());
  }
  stamp = stamp_from(st);
  switch (kind) {
    case Credentials::ca:
      require_pem(kind, path, content);
      return content;
    case Credentials::cert:
      require_pem(kind, path, content);
      // Else it would pass every check and fail only at the first handshake, unexplained.
      if (!certificate_not_after(content)) {
        refuse(kind, path + " holds no certificate that can be read");
      }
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
  if (c.has(cert) && !key_matches_certificate(c.content(cert), c.content(key))) {
    throw CredentialError(KEY_MISMATCH);
  }
  return c;
}

CredentialChanges Credentials::refresh(bool every_file) {
  std::array<bool, kinds> changed{};
  std::array<std::optional<File>, kinds> before;  // of a changed file: the pair may go back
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
      if (content != file.content) before[k] = file;  // as it was, stamp and all
      file.refused.reset();
      file.stamp = stamp;
      if (content == file.content) continue;
      file.content = std::move(content);
      changed[k] = true;
    } catch (const CredentialError& e) {
      file.refused = seen;
      LOG.warning("Credential file could not be used; keeping the previous one",
                  {{"path", file.path}, {"error", std::string(e.what())}});
    }
  }
  if ((changed[cert] || changed[key]) && !key_matches_certificate(content(cert), content(key))) {
    // Half of a rotation (the certificate replaced, the key not yet): the old pair goes on, and
    // both files are looked at again at the next refresh, without another warning for them.
    const std::pair<FileStamp, FileStamp> pair{files_[cert].stamp, files_[key].stamp};
    if (pair != refused_pair_) {
      LOG.warning("Credential file could not be used; keeping the previous one",
                  {{"path", files_[key].path}, {"error", std::string(KEY_MISMATCH)}});
    }
    refused_pair_ = pair;
    for (const Kind k : {cert, key}) {
      if (before[k]) files_[k] = std::move(*before[k]);
      changed[k] = false;
    }
  }
  CredentialChanges changes;
  for (std::size_t k = 0; k < kinds; ++k) {
    if (!changed[k]) continue;
    LOG.info("Credential file changed; re-read", {{"path", files_[k].path}});
    (k == token ? changes.token : changes.tls) = true;
  }
  return changes;
}

}  // namespace tovik::agent
