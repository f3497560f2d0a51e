// What a record keeps of a text: reads texts from standard input and writes each back as the guard's
// `withhold` leaves it (what autopilot keeps of a step's command and output). measure.py builds
// this against any build's guard library (the build's own compile and link flags) and talks to it
// through pipes, so the same source measures earlier builds too.
//
// Framing, both ways: the byte count in decimal, a newline, then that many bytes.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/guard/secrets.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string header;
  while (std::getline(std::cin, header)) {
    std::size_t size = 0;
    try {
      size = std::stoul(header);
    } catch (const std::exception&) {
      std::cerr << "withhold_probe: `" << header << "` is not a byte count\n";
      return 2;
    }
    std::string text(size, '\0');
    if (!std::cin.read(text.data(), static_cast<std::streamsize>(size))) {
      std::cerr << "withhold_probe: the input ended inside a text\n";
      return 2;
    }
    const std::string kept = lorimet::guard::secrets::withhold(text);
    std::cout << kept.size() << '\n' << kept;
    std::cout.flush();
  }
  return 0;
}
