// The fake panel as a program: serves on 127.0.0.1 and a free port until standard input
// closes (Ctrl-D) or the process is stopped; prints its API base first.
//
//   larkspan-fake-panel [--password P] [--tls CERT KEY] [--account EMAIL:PASSWORD]...
#include <iostream>
#include <string>
#include <vector>

#include "fake_panel.h"

int main(int argc, char** argv) {
  fake_panel::FakePanel::Options options;
  std::vector<fake_panel::Account> accounts;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--password" && i + 1 < args.size()) {
      options.transport_password = args[++i];
    } else if (args[i] == "--tls" && i + 2 < args.size()) {
      options.tls = fake_panel::TestServer::Tls{args[i + 1], args[i + 2]};
      i += 2;
    } else if (args[i] == "--account" && i + 1 < args.size()) {
      const std::string a = args[++i];
      const auto colon = a.find(':');
      if (colon == std::string::npos) {
        std::cerr << "--account needs EMAIL:PASSWORD\n";
        return 2;
      }
      fake_panel::Account acc;
      acc.email = a.substr(0, colon);
      acc.password = a.substr(colon + 1);
      accounts.push_back(acc);
    } else {
      std::cerr << "usage: larkspan-fake-panel [--password P] [--tls CERT KEY] "
                   "[--account EMAIL:PASSWORD]...\n";
      return 2;
    }
  }
  fake_panel::FakePanel panel(options);
  for (auto& a : accounts) panel.add_account(a);
  std::cout << panel.api_base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
