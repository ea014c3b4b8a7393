// vtoken-server ROOT [--tokens N] [--blank] [--image FILE]... [--drive] [--remote PORT]
// Serves virtual tokens over their HID face under ROOT until told to stop
// (vtoken-ctl ROOT quit, SIGTERM or SIGINT). See Server.h for the layout and
// the control commands.

#include <cstdio>
#include <cstring>
#include <string>

#include "vtoken/server/Server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vtoken-server ROOT [--tokens N] [--blank] [--image FILE]... [--drive] [--remote PORT]\n"
               "  plugs N tokens with fresh default images (--blank: erased, without a file\n"
               "  system), then one token per image file (with neither option: one default\n"
               "  token), and serves them as ROOT/dev/hidrawN with their sysfs entries under\n"
               "  ROOT/sys; control socket ROOT/control; --drive: a token seen as a removable\n"
               "  drive at ROOT/drive; --remote: the remote face on 127.0.0.1:PORT (0: any\n"
               "  free port), its port written into ROOT/remote-port\n");
  return 2;
}

}  // namespace

// An option that needs a value but stands last fails its i + 1 < argc test and falls to the last
// branch, as do unknown options and a second root. These all print the usage text and exit with 2,
// while Run gives 0 or 1.
int main(int argc, char** argv) {
  vtoken::SServerOptions options;
  bool bTokensGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tokens" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      // strtoul stops at the first character it can't use, so *end must be the terminator. An
      // empty argument would pass that test as 0, so it is refused first. The limit of 1000
      // matches MAX_TOKENS in Server.cpp.
      if (*argv[i] == '\0' || *end != '\0' || n > 1000) return Usage();
      options.dwTokens = static_cast<uint32_t>(n);
      bTokensGiven = true;
    } else if (arg == "--blank") {
      options.bBlank = true;
    } else if (arg == "--image" && i + 1 < argc) {
      options.images.emplace_back(argv[++i]);
    } else if (arg == "--drive") {
      options.bDrive = true;
    } else if (arg == "--remote" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || port > 65535) return Usage();
      options.bRemote = true;
      options.wRemotePort = static_cast<uint16_t>(port);
    } else if (!arg.empty() && arg[0] != '-' && options.root.empty()) {
      options.root = arg;
    } else {
      return Usage();
    }
  }
  if (options.root.empty()) return Usage();
  // The single default token is for a call that names neither kind: "--tokens 0" starts with no
  // tokens, and --image alone plugs just the images.
  if (!bTokensGiven && options.images.empty()) options.dwTokens = 1;
  vtoken::CServer server(std::move(options));
  return server.Run();
}
