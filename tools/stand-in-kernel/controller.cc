// The REST controller, in the kernel's JSON shapes.
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "stand_in.h"

namespace stand_in {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVersion = "v1.19.33";

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void reply_message(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, Json{{"message", message}});
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The raw path split at "/" and decoded segment by segment, so that "%2F" stays inside a name.
std::vector<std::string> path_segments(const httplib::Request& req) {
  std::string raw = req.target.substr(0, req.target.find('?'));
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= raw.size()) {
    auto slash = raw.find('/', start);
    parts.push_back(percent_decode(raw.substr(start, slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string proxy_type_label(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"ss", "Shadowsocks"},      {"ssr", "ShadowsocksR"},
      {"socks5", "Socks5"},       {"http", "Http"},
      {"vmess", "Vmess"},         {"vless", "Vless"},
      {"trojan", "Trojan"},       {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},
      {"wireguard", "WireGuard"}, {"snell", "Snell"},
      {"select", "Selector"},     {"url-test", "URLTest"},
      {"fallback", "Fallback"},   {"load-balance", "LoadBalance"},
      {"relay", "Relay"},
  };
  if (auto it = kLabels.find(type); it != kLabels.end()) return it->second;
  std::string out(type);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool is_group(Kernel& k, std::string_view name) {
  return k.find_group(name) != nullptr || name == "GLOBAL";
}

bool is_builtin(std::string_view name) {
  return std::find(kBuiltinOutbounds.begin(), kBuiltinOutbounds.end(), name) !=
         kBuiltinOutbounds.end();
}

bool is_known(Kernel& k, std::string_view name) {
  return is_group(k, name) || k.find_proxy(name) != nullptr || is_builtin(name);
}

// Groups whose choice can be set: selectors, url-test and fallback groups, and GLOBAL.
bool is_selectable(Kernel& k, std::string_view name) {
  const Group* g = k.find_group(name);
  if (g == nullptr) return name == "GLOBAL";
  return g->type == "select" || g->type == "url-test" || g->type == "fallback";
}

std::string builtin_type_label(std::string_view name) {
  if (name == "DIRECT") return "Direct";
  if (name == "REJECT") return "Reject";
  if (name == "REJECT-DROP") return "RejectDrop";
  if (name == "PASS") return "Pass";
  return "Compatible";
}

Json proxy_json(Kernel& k, const std::string& name) {
  Json j;
  j["name"] = name;
  if (const Group* g = k.find_group(name)) {
    j["type"] = proxy_type_label(g->type);
  } else if (name == "GLOBAL") {
    j["type"] = "Selector";
  } else if (const Proxy* p = k.find_proxy(name)) {
    j["type"] = proxy_type_label(p->type);
  } else {
    j["type"] = builtin_type_label(name);
  }
  if (is_selectable(k, name)) {
    j["now"] = k.selection_of(name);
    j["all"] = k.members_of(name);
  }
  j["history"] = Json::array();
  j["udp"] = false;
  return j;
}

Json configs_json(Kernel& k) {
  std::lock_guard lock(k.mu);
  const Config& c = k.config;
  Json tun = {{"enable", k.tun_enabled},
              {"device", c.tun.device},
              {"stack", c.tun.stack},
              {"auto-route", c.tun.auto_route},
              {"dns-hijack", Json::array()}};
  return Json{{"port", 0},
              {"socks-port", 0},
              {"redir-port", 0},
              {"tproxy-port", 0},
              {"mixed-port", c.mixed_port},
              {"allow-lan", c.allow_lan},
              {"bind-address", c.bind_address},
              {"mode", k.mode},
              {"log-level", c.log_level},
              {"ipv6", c.ipv6},
              {"sniffing", k.sniffing && !k.knobs.sniffing_off},
              {"tun", tun}};
}

// The member `key` of `body` when present; a present member of another JSON type than `want`
// makes the whole body invalid.
bool member(const Json& body, const char* key, Json::value_t want, const Json** out) {
  *out = nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->type() != want) return false;
  *out = &*it;
  return true;
}

void patch_configs(Kernel& k, const httplib::Request& req, httplib::Response& res) {
  // Everything is checked before anything is applied, so a refused body changes nothing.
  Json body = Json::parse(req.body, nullptr, false);
  const Json *mode = nullptr, *sniffing = nullptr, *tun = nullptr, *enable = nullptr;
  bool valid = !body.is_discarded() && body.is_object() &&
               member(body, "mode", Json::value_t::string, &mode) &&
               member(body, "sniffing", Json::value_t::boolean, &sniffing) &&
               member(body, "tun", Json::value_t::object, &tun) &&
               (tun == nullptr || member(*tun, "enable", Json::value_t::boolean, &enable)) &&
               (mode == nullptr || known_mode(mode->get<std::string>()));
  if (!valid) return reply_message(res, 400, "Body invalid");
  if (mode != nullptr) {
    std::lock_guard lock(k.mu);
    k.mode = mode->get<std::string>();
    log_info("Switch to " + k.mode + " mode");
  }
  if (sniffing != nullptr) {
    // Sniffing runs only where the configuration enabled the sniffer; it can be paused, not added.
    std::lock_guard lock(k.mu);
    k.sniffing = sniffing->get<bool>() && k.config.sniffing;
  }
  if (enable != nullptr) {
    if (enable->get<bool>()) {
      start_tun(k);
    } else {
      stop_tun(k, "switched off through the controller");
    }
  }
  res.status = 204;
}

void get_proxies(Kernel& k, const httplib::Request& req, httplib::Response& res) {
  auto parts = path_segments(req);  // "proxies", name[, "delay"]
  if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty())) {
    Json all = Json::object();
    for (std::string_view builtin : kBuiltinOutbounds) {
      all[std::string(builtin)] = proxy_json(k, std::string(builtin));
    }
    for (const auto& p : k.config.proxies) all[p.name] = proxy_json(k, p.name);
    for (const auto& g : k.config.groups) all[g.name] = proxy_json(k, g.name);
    if (!k.find_group("GLOBAL")) all["GLOBAL"] = proxy_json(k, "GLOBAL");
    return reply_json(res, 200, Json{{"proxies", all}});
  }
  const std::string& name = parts[1];
  if (!is_known(k, name)) return reply_message(res, 404, "Resource not found");
  if (parts.size() == 2) return reply_json(res, 200, proxy_json(k, name));
  if (parts.size() != 3 || parts[2] != "delay") {
    return reply_message(res, 404, "Resource not found");
  }
  // The time limit is a 16-bit number of milliseconds; `expected` does not change the answer.
  const std::string t = req.get_param_value("timeout");
  const bool digits = !t.empty() && t.size() <= 5 &&
                      std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long timeout = digits ? std::stol(t) : 0;
  if (timeout < 1 || timeout > 32767) return reply_message(res, 400, "Body invalid");
  Route route = k.resolve(name, Route{});
  DelayResult r = measure_delay(k, route, req.get_param_value("url"),
                                std::chrono::milliseconds(timeout), k.config.unified_delay);
  if (r.status == 200) return reply_json(res, 200, Json{{"delay", r.delay_ms}});
  reply_message(res, r.status, r.message);
}

void put_proxy(Kernel& k, const httplib::Request& req, httplib::Response& res) {
  auto parts = path_segments(req);
  if (parts.size() != 2 || !is_known(k, parts[1])) {
    return reply_message(res, 404, "Resource not found");
  }
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
      !body["name"].is_string()) {
    return reply_message(res, 400, "Body invalid");
  }
  if (!is_selectable(k, parts[1])) return reply_message(res, 400, "Must be a Selector");
  const std::string member = body["name"].get<std::string>();
  auto members = k.members_of(parts[1]);
  if (std::find(members.begin(), members.end(), member) == members.end()) {
    return reply_message(res, 400, "Selector update error: proxy not exist");
  }
  {
    std::lock_guard lock(k.mu);
    k.selected[parts[1]] = member;
  }
  log_info("[" + parts[1] + "] selected " + member);
  res.status = 204;
}

Json connections_json(Kernel& k) {
  // No connection at all is written as null, not as an empty list.
  Json list = nullptr;
  std::lock_guard lock(k.connections_mu);
  for (const auto& [id, c] : k.connections) {
    Json metadata = {{"network", "tcp"},
                     {"type", c->type},
                     {"sourceIP", c->source_ip},
                     {"destinationIP", ""},
                     {"sourcePort", std::to_string(c->source_port)},
                     {"destinationPort", std::to_string(c->destination_port)},
                     {"host", c->host},
                     {"dnsMode", "normal"},
                     {"processPath", ""}};
    list.push_back(Json{{"id", id},
                        {"metadata", metadata},
                        {"upload", c->upload.load()},
                        {"download", c->download.load()},
                        {"start", rfc3339(c->start)},
                        {"chains", c->route.chains},
                        {"rule", c->route.rule},
                        {"rulePayload", c->route.rule_payload}});
  }
  return Json{{"downloadTotal", k.download_total.load()},
              {"uploadTotal", k.upload_total.load()},
              {"connections", list},
              // Filled only for readers of a memory stream, which the stand-in does not offer.
              {"memory", 0}};
}

}  // namespace

bool start_controller(Kernel& kernel) {
  const std::string address = kernel.config.external_controller;
  auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  if (host.empty()) host = "0.0.0.0";

  auto server = std::make_shared<httplib::Server>();
  // Delay tests hold their worker for up to their time limit; status polls must still get one.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  Kernel& k = kernel;
  server->set_pre_routing_handler([&k](const httplib::Request& req, httplib::Response& res) {
    const std::string& secret = k.config.secret;
    if (!secret.empty() && req.get_header_value("Authorization") != "Bearer " + secret) {
      reply_message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->Get("/version", [&k](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, Json{{"meta", true}, {"version", k.knobs.version.value_or(kVersion)}});
  });
  server->Get("/configs", [&k](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, configs_json(k));
  });
  server->Patch("/configs", [&k](const httplib::Request& req, httplib::Response& res) {
    patch_configs(k, req, res);
  });
  server->Get("/proxies(/.*)?", [&k](const httplib::Request& req, httplib::Response& res) {
    get_proxies(k, req, res);
  });
  server->Put("/proxies/.+", [&k](const httplib::Request& req, httplib::Response& res) {
    put_proxy(k, req, res);
  });
  server->Get("/connections", [&k](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, connections_json(k));
  });
  if (!server->bind_to_port(host, port)) {
    log_error("External controller listen error: listen tcp " + address +
              ": bind: address already in use");
    return false;
  }
  log_info("RESTful API listening at: " + address);
  std::thread([server] { server->listen_after_bind(); }).detach();
  return true;
}

}  // namespace stand_in
