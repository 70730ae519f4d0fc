// dncctl: talk to a DNC server from a shell.
//   dncctl [-s SERVER] [-t MS] [--json] raw HEX...   submit a record, print the answer
//   dncctl [--json] list                              registered servers and whether they serve
// Exit codes: 0 answer with status Ok, 1 answer with another status, 2 usage, 3 no server,
// 4 no answer in time, 5 other failure.

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/dnc_client.hpp"
#include "core/dnc_server.h"
#include "core/dnc_tables.h"
#include "platform/registry.h"

namespace {

constexpr int kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoServer = 3, kExitTimeOut = 4, kExitFailure = 5;

struct Options {
  std::string server = "KD_UDP_DNC_SERVER";
  uint32_t timeoutMs = 5000;
  bool json = false;
};

void Usage(FILE* f) {
  std::fprintf(f,
               "usage: dncctl [-s SERVER] [-t TIMEOUT_MS] [--json] COMMAND\n"
               "commands:\n"
               "  raw HEX...   submit a 280-byte record given as hex bytes (missing bytes are 0)\n"
               "               e.g. dncctl -s KD_UDP_DNC_SERVER raw 05 00 00 01 03 00 04 00 00 01\n"
               "  list         show the registered servers and whether each is serving\n"
               "options:\n"
               "  -s, --server NAME    server name (default KD_UDP_DNC_SERVER)\n"
               "  -t, --timeout MS     time to wait for the answer (default 5000)\n"
               "  -j, --json           print JSON for scripts\n");
}

// Hex digits from all words; spaces, ':' and '-' separate nothing. False on a bad digit.
bool ParseHex(const std::vector<std::string>& words, std::vector<uint8_t>& out, std::string& error) {
  std::string digits;
  for (const auto& w : words) {
    for (char ch : w) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
      else if (ch != ':' && ch != '-' && ch != ',') {
        error = std::string("not a hex digit: '") + ch + "'";
        return false;
      }
    }
  }
  if (digits.size() % 2) {
    error = "odd number of hex digits";
    return false;
  }
  if (digits.size() / 2 > DNC_RECORD_SIZE) {
    error = "more than 280 bytes";
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

int ClientFailure(int rc, const Options& o) {
  const char* text = dnc_client_result_text(rc);
  if (o.json) std::printf("{\"server\":\"%s\",\"error\":\"%s\"}\n", o.server.c_str(), text);
  else std::fprintf(stderr, "dncctl: %s: %s\n", o.server.c_str(), text);
  if (rc == DNC_CLIENT_NO_SERVER) return kExitNoServer;
  if (rc == DNC_CLIENT_TIMEOUT) return kExitTimeOut;
  return kExitFailure;
}

int Raw(const Options& o, const std::vector<std::string>& args) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (args.empty()) {
    std::fprintf(stderr, "dncctl: raw needs at least the command byte\n");
    return kExitUsage;
  }
  if (!ParseHex(args, bytes, error)) {
    std::fprintf(stderr, "dncctl: raw: %s\n", error.c_str());
    return kExitUsage;
  }
  dnc::Record rec{};
  std::memcpy(rec.data(), bytes.data(), bytes.size());
  dnc::Client client;
  int rc = client.Open(o.server);
  if (rc == DNC_CLIENT_OK) rc = client.Submit(rec, o.timeoutMs);
  if (rc != DNC_CLIENT_OK) return ClientFailure(rc, o);
  uint8_t status = rec[1];
  if (o.json) {
    std::printf("{\"server\":\"%s\",\"status\":%u,\"status_name\":\"%s\",\"answer\":\"%s\"}\n", o.server.c_str(),
                status, dnc::StatusName(status), Hex(rec.data(), rec.size()).c_str());
  } else {
    std::printf("status: %s (%u)\n", dnc::StatusName(status), status);
    for (size_t off = 0; off < rec.size(); off += 16) {
      std::printf("%03zu:", off);
      for (size_t i = off; i < off + 16 && i < rec.size(); ++i) std::printf(" %02x", rec[i]);
      std::printf("\n");
    }
  }
  return status == ST_OK ? kExitOk : kExitStatus;
}

int List(const Options& o) {
  std::string base(kServerKeyBase);
  base.pop_back();  // no trailing backslash for the key itself
  HKEY key = nullptr;
  std::vector<std::pair<std::string, std::string>> servers;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name;
      if (RegEnumKeyExA(key, i, name, &len) != ERROR_SUCCESS) break;
      HKEY sub = nullptr;
      std::string exe;
      if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
        uint8_t buf[1024];
        DWORD size = sizeof buf, type = 0;
        if (RegQueryValueExA(sub, "ServerExeName", nullptr, &type, buf, &size) == ERROR_SUCCESS && type == REG_SZ)
          exe.assign(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), size));
        RegCloseKey(sub);
      }
      servers.emplace_back(name, exe);
    }
    RegCloseKey(key);
  }
  if (o.json) std::printf("[");
  for (size_t i = 0; i < servers.size(); ++i) {
    bool alive = dnc_client_server_alive(servers[i].first.c_str()) != 0;
    if (o.json) {
      std::printf("%s{\"server\":\"%s\",\"program\":\"%s\",\"serving\":%s}", i ? "," : "", servers[i].first.c_str(),
                  servers[i].second.c_str(), alive ? "true" : "false");
    } else {
      std::printf("%-28s %-11s %s\n", servers[i].first.c_str(), alive ? "serving" : "not serving",
                  servers[i].second.c_str());
    }
  }
  if (o.json) std::printf("]\n");
  else if (servers.empty()) std::printf("no servers registered\n");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static const option longOpts[] = {{"server", required_argument, nullptr, 's'},
                                    {"timeout", required_argument, nullptr, 't'},
                                    {"json", no_argument, nullptr, 'j'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "+s:t:jh", longOpts, nullptr)) != -1) {
    switch (opt) {
      case 's': o.server = optarg; break;
      case 't': {
        char* end = nullptr;
        unsigned long v = std::strtoul(optarg, &end, 10);
        if (!end || *end || v == 0 || v > 0xFFFFFFFEul) {
          std::fprintf(stderr, "dncctl: bad time-out '%s'\n", optarg);
          return kExitUsage;
        }
        o.timeoutMs = static_cast<uint32_t>(v);
        break;
      }
      case 'j': o.json = true; break;
      case 'h': Usage(stdout); return kExitOk;
      default: Usage(stderr); return kExitUsage;
    }
  }
  if (optind >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  std::string cmd = argv[optind];
  std::vector<std::string> args(argv + optind + 1, argv + argc);
  if (cmd == "raw") return Raw(o, args);
  if (cmd == "list" && args.empty()) return List(o);
  std::fprintf(stderr, "dncctl: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return kExitUsage;
}
