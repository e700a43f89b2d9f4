#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/settings_reader.h"
#include "config/yaml_decode.h"

namespace qpm::config {
namespace {

// Parses the text; a syntax error becomes "yaml: line N: ..." and an empty document an error
// (both kInvalidInput).
Result<YAML::Node> Parse(const std::string& yaml) {
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsDefined() || root.IsNull()) return InvalidInputError("yaml: no document");
    return root;
  } catch (const YAML::Exception& e) {
    return InvalidInputError("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
}

// A file that is not there is kNotFound; any other failure to read it kInternal.
Status FileError(const char* op, const std::string& path, int err) {
  return Status(err == ENOENT ? StatusCode::kNotFound : StatusCode::kInternal,
                std::string(op) + " " + path + ": " + ErrnoText(err));
}

// One section of the remote document, read with the decoder's rules: a value that does not fit
// is an error of the whole document.
class SectionDecoder {
 public:
  SectionDecoder(YamlDecoder& decoder, YAML::Node section) : decoder_(decoder), section_(std::move(section)) {}

  void Text(const char* key, std::string& out) { decoder_.Text(section_, key, out); }
  void Signed(const char* key, int64_t& out) { decoder_.Signed(section_, key, out); }
  void Unsigned(const char* key, uint64_t& out) { decoder_.Unsigned(section_, key, out); }
  void Duration(const char* key, int64_t& out) { decoder_.Duration(section_, key, out); }
  void Signed(const char* key, int64_t& out, bool (*valid)(int64_t), const char* expected) {
    decoder_.Signed(section_, key, out, valid, expected);
  }
  void Duration(const char* key, int64_t& out, bool (*valid)(int64_t), const char* expected) {
    decoder_.Duration(section_, key, out, valid, expected);
  }

 private:
  YamlDecoder& decoder_;
  YAML::Node section_;
};

// Parses `yaml` and reads it with one decoder, `read(decoder, root)` once the root is a mapping;
// every value that does not fit is in the one error.
template <typename Read>
Status DecodeDocument(const std::string& yaml, Read&& read) {
  Result<YAML::Node> root = Parse(yaml);
  QPM_RETURN_IF_ERROR(root);
  YamlDecoder d;
  if (d.Root(*root)) read(d, *root);
  return d.Finish();
}

constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return FileError("open", path, errno);
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno) return FileError("read", path, read_errno);
  return data;
}

bool DBServer::ValidConnectTimeout(int64_t ns) { return ns % kSecond == 0 && ns >= 2 * kSecond && ns <= 3600 * kSecond; }
bool DBServer::ValidStatementTimeout(int64_t ns) { return ns % kMillisecond == 0 && ns >= 0 && ns <= 86400 * kSecond; }
bool DBServer::ValidKeepaliveTime(int64_t ns) { return ns % kSecond == 0 && ns >= kSecond && ns <= 32767 * kSecond; }
bool DBServer::ValidKeepaliveCount(int64_t n) { return n >= 1 && n <= 127; }

Status DecodeLocalConfig(const std::string& yaml, LocalConfig& out,
                         const std::function<void(YamlDecoder&, const YAML::Node& root)>& features) {
  return DecodeDocument(yaml, [&](YamlDecoder& d, const YAML::Node& root) {
    std::vector<std::string> notes;  // none: every section here is of texts
    out.Sections([&](const char* name, auto& section) {
      SettingsReader reader(d, d.Record(root, name), name, notes);
      section.Visit(reader);
    });
    if (features) features(d, root);
  });
}

Status DecodeRemoteConfig(const std::string& yaml, RemoteConfig& out) {
  return DecodeDocument(yaml, [&out](YamlDecoder& d, const YAML::Node& root) {
    out.Sections([&](const char* name, auto& section) {
      SectionDecoder fields(d, d.Record(root, name));
      section.Visit(fields);
    });
  });
}

void TakeSecretsFromEnvironment(LocalConfig& out, const std::function<const char*(const char*)>& lookup,
                                std::initializer_list<std::pair<const char*, std::string*>> more) {
  std::vector<std::pair<const char*, std::string*>> secrets = {
      {"QPM_NACOS_PASSWORD", &out.nacos_server.password},
      {"QPM_DEFAULT_PSQL_PASSWORD", &out.defaults.psql_password},
      {"QPM_DEFAULT_REDIS_PASSWORD", &out.defaults.redis_password},
  };
  secrets.insert(secrets.end(), more.begin(), more.end());
  for (const auto& [name, value] : secrets) {
    if (!value->empty()) continue;
    if (const char* found = lookup(name)) *value = found;
  }
}

}  // namespace qpm::config
