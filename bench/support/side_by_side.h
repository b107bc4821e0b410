// Measuring two sides of a case as child processes, alternated A B B A, for
// benchmarks that set our client beside a peer tool: each run's wall time,
// CPU (with its own children's) and peak resident size, and the medians.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace benchutil {

// The program's name in its messages, and the file that every measured
// child's output goes to (shown when one fails).
inline std::string g_program = "bench";
inline std::string g_log;

[[noreturn]] inline void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", g_program.c_str(), why.c_str());
  std::exit(1);
}

inline double Seconds(const timeval& user, const timeval& sys) {
  return double(user.tv_sec + sys.tv_sec) + double(user.tv_usec + sys.tv_usec) / 1e6;
}

// CPU time that a running process has used so far (/proc/PID/stat).
inline double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command name, which may hold spaces, in brackets.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Run {
  double wall = 0;
  double cpu = 0;         // the child's, with its own children's
  double peak_mib = 0;    // the child's peak resident size, or its children's
  double daemon_cpu = 0;  // the stand-in's, during the run; 0 for a peer
};

// Runs `argv` to its end with `env` ("NAME=VALUE") over this process's
// environment; its failure ends the benchmark.
inline Run RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const auto overridden = [&](const std::string& v) {
      return v.substr(0, v.find('=')) == var.substr(0, var.find('='));
    };
    if (std::none_of(env.begin(), env.end(), overridden)) env_text.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int log = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) Die("cannot run " + argv[0]);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += " " + a;
    std::ifstream log(g_log);
    for (std::string l; std::getline(log, l);) std::fprintf(stderr, "%s\n", l.c_str());
    Die("failed (status " + std::to_string(status) + "):" + line);
  }
  r.cpu = Seconds(ru.ru_utime, ru.ru_stime);
  r.peak_mib = double(ru.ru_maxrss) / 1024.0;
  return r;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::vector<Run> runs;
  // The medians of the times; of the peaks the highest, since a memory
  // ceiling holds only if every run stays under it.
  Run Summary() const {
    auto of = [&](double Run::*f) {
      std::vector<double> v;
      for (const Run& r : runs) v.push_back(r.*f);
      return Median(v);
    };
    double peak = 0;
    for (const Run& r : runs) peak = std::max(peak, r.peak_mib);
    return {of(&Run::wall), of(&Run::cpu), peak, of(&Run::daemon_cpu)};
  }
};

// 2 x rounds runs of `ours` and `peer` in A B B A order, so that a drift of
// the machine's load favours neither side, each after the page cache is
// written back; prints each run under `name`.
template <typename A, typename B>
void Alternate(int rounds, const std::string& name, const std::string& peer_name, Side& ours_side, Side& peer_side,
               A ours, B peer) {
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool peer_turn = i % 4 == 1 || i % 4 == 2;
    sync();
    if (peer_turn) {
      peer_side.runs.push_back(peer(i));
    } else {
      ours_side.runs.push_back(ours(i));
    }
    const Run& r = (peer_turn ? peer_side.runs : ours_side.runs).back();
    std::printf("  %s %s run %d: %.2f s, CPU %.2f s, peak %.1f MiB\n", name.c_str(),
                peer_turn ? peer_name.c_str() : "ours", i, r.wall, r.cpu, r.peak_mib);
  }
}

}  // namespace benchutil
