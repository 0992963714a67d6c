// Runs the DNS proxy alone until standard input closes:
//   dns_bench_proxy -listen 10.77.0.3:53 -upstream 10.77.0.1 [-io LOOPS] [-inflight N] [-source N]
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/dns/proxy.hpp"
#include "internal/log/log.hpp"

int main(int argc, char** argv) {
  using namespace torvane;
  std::string listen = "127.0.0.1:53", upstream, level = "warn";
  int ioThreads = 0, inFlight = 0, sourceInFlight = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-listen") listen = v;
    else if (k == "-upstream") upstream = v;
    else if (k == "-io") ioThreads = std::stoi(v);
    else if (k == "-inflight") inFlight = std::stoi(v);
    else if (k == "-source") sourceInFlight = std::stoi(v);
    else if (k == "-log") level = v;
  }
  dns::ProxyOptions opts;
  opts.bindAddr = listen;
  opts.ioThreads = static_cast<size_t>(ioThreads);
  if (inFlight > 0) opts.udpInFlight = static_cast<size_t>(inFlight);
  if (sourceInFlight > 0) opts.sourceInFlight = static_cast<size_t>(sourceInFlight);
  auto proxy = dns::Proxy::NewProxy(log::New(level), opts);
  proxy->SetUpstream(upstream);
  if (auto st = proxy->Start(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto s = proxy->Stats();
  std::cerr << "queries=" << s.Queries << " answered=" << s.Answered << " failures=" << s.ClientFailures << "\n";
  (void)proxy->Stop();
  return 0;
}
