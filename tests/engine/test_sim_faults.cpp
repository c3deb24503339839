// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated adapter's faults that change a reply's form rather than
// withhold it: line ends that change in mid-run, and a reply sent twice. The
// exact bytes on the pseudo-terminal, command by command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "TestTermios.h"

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using zelmsim::Terminator;

namespace {

// The slave set up as the engine sets it; everything that arrives until the
// line has been quiet a while counts as the reply of one command.
class QuietPort {
 public:
  explicit QuietPort(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) setAsEngine(fd);
  }
  ~QuietPort() {
    if (fd >= 0) close(fd);
  }
  QuietPort(const QuietPort&) = delete;
  QuietPort& operator=(const QuietPort&) = delete;

  std::string exchange(const std::string& command) {
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
      return "(write failed)";
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 80) != 1) break;
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd = -1;
};

struct FormCase {
  const char* name;
  std::function<void(AdapterSim&)> arm;
  std::vector<std::string> replies;  // to "p", "w", "g", "p", "g", in that order
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class AdapterSimReplyForm : public testing::TestWithParam<FormCase> {};

TEST_P(AdapterSimReplyForm, StrikesFromTheCommandAfterTheCount) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setFlash({0x12, 0x34});
  GetParam().arm(sim);
  ASSERT_TRUE(sim.start());
  QuietPort port(sim.slavePath());
  ASSERT_GE(port.fd, 0);
  const std::vector<std::string> commands = {"p", "w", "g", "p", "g"};
  for (std::size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(port.exchange(commands[i]), GetParam().replies[i]) << "command " << i + 1;
  // The record holds what went out.
  const std::vector<zelmsim::Exchange> ex = sim.exchanges();
  ASSERT_EQ(ex.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(ex[i].reply, GetParam().replies[i]);
}

INSTANTIATE_TEST_SUITE_P(
    AdapterSim, AdapterSimReplyForm,
    testing::Values(FormCase{"CrLfAfterTwo",
                             [](AdapterSim& s) { s.terminatorAfter(2, Terminator::CRLF); },
                             {"1\r", "0\r", "18\r\n", "1\r\n", "52\r\n"}},
                    FormCase{"LfFromTheStart",
                             [](AdapterSim& s) { s.terminatorAfter(0, Terminator::LF); },
                             {"1\n", "0\n", "18\n", "1\n", "52\n"}},
                    FormCase{"TwiceAfterTwo",
                             [](AdapterSim& s) { s.answerTwiceAfter(2); },
                             {"1\r", "0\r", "18\r18\r", "1\r", "52\r"}},
                    FormCase{"TwiceWithCrLf",
                             [](AdapterSim& s) {
                               s.setTerminator(Terminator::CRLF);
                               s.answerTwiceAfter(3);
                             },
                             {"1\r\n", "0\r\n", "18\r\n", "1\r\n1\r\n", "52\r\n"}}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

TEST(AdapterSimReplyForm, ClearFaultsDisarmsBoth) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.terminatorAfter(1, Terminator::CRLF);
  sim.answerTwiceAfter(1);
  sim.clearFaults();
  ASSERT_TRUE(sim.start());
  QuietPort port(sim.slavePath());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port.exchange("p"), "1\r");
}

}  // namespace
