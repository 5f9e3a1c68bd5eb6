// The fake panel as a program: serves on 127.0.0.1 and a free port until standard input
// closes (Ctrl-D) or the process is stopped; prints its API base first.
//
//   larkspan-fake-panel [--password P] [--tls CERT KEY] [--account EMAIL:PASSWORD]...
//                       [--subscription FILE]
//
// --subscription serves the YAML of FILE as every account's subscription instead of the
// sample one.
//
// A test in another language steers it through standard input, one command a line, each
// answered by one line on standard output:
//   revoke EMAIL        every login of the account gets 401 from now on → "ok"
//   requests ENDPOINT   what arrived at that endpoint → a JSON array of
//                       {"method", "endpoint", "encrypted", "body", "query"} (body decrypted)
//   order-status TRADE_NO STATUS   sets an order's status (3: paid) → "ok"
//   orders EMAIL        the account's orders as the panel holds them → a JSON array
// An unknown command is answered with "error: unknown command".
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "fake_panel.h"

namespace {

std::string answer(fake_panel::FakePanel& panel, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "revoke") {
    panel.revoke_logins(arg);
    return "ok";
  }
  if (verb == "requests") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : panel.requests_to(arg)) {
      out.push_back({{"method", r.method},
                     {"endpoint", r.endpoint},
                     {"encrypted", r.encrypted},
                     {"body", r.plain_body},
                     {"query", r.query}});
    }
    return out.dump();
  }
  if (verb == "order-status") {
    const auto blank = arg.find(' ');
    const bool set =
        blank != std::string::npos &&
        panel.shop().set_order_status(arg.substr(0, blank), std::atoi(arg.c_str() + blank + 1));
    return set ? "ok" : "error: no such order";
  }
  if (verb == "orders") return nlohmann::json(panel.shop().orders_of(arg)).dump();
  return "error: unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  fake_panel::FakePanel::Options options;
  std::vector<fake_panel::Account> accounts;
  std::string subscription_file;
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
    } else if (args[i] == "--subscription" && i + 1 < args.size()) {
      subscription_file = args[++i];
    } else {
      std::cerr << "usage: larkspan-fake-panel [--password P] [--tls CERT KEY] "
                   "[--account EMAIL:PASSWORD]... [--subscription FILE]\n";
      return 2;
    }
  }
  fake_panel::FakePanel panel(options);
  for (auto& a : accounts) panel.add_account(a);
  if (!subscription_file.empty()) {
    std::ifstream in(subscription_file, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << subscription_file << "\n";
      return 2;
    }
    std::ostringstream yaml;
    yaml << in.rdbuf();
    panel.set_subscription(yaml.str());
  }
  std::cout << panel.api_base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::cout << answer(panel, line) << std::endl;
  }
  return 0;
}
