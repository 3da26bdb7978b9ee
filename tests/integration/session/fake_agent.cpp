// A stand-in for a coding agent. Installed (as a link) under the agent's name
// in a folder of the search path; it reads "<name>.script" beside that link
// ("<name>.version" when called with --version, leaving its pid in
// "<name>.version-pid"; "<name>.script.N" instead on its N-th turn where that
// file exists, the turns counted in "<name>.turns"), records its arguments,
// environment, working folder and standard input in "<name>.record.json" (and "<name>.record.<turn>.json"),
// then follows the script one directive per line:
//   out TEXT | err TEXT    a line on standard output / error
//   outfile PATH | errfile PATH   a file's bytes on standard output / error
//   raw HEX                bytes on standard output, no line feed added
//   sleep MS               pause
//   grandchild             start a process that leaves our process group,
//                          keeps our output streams and never ends; its pid
//                          goes to "<name>.grandchild"
//   spawn COMMAND          start /bin/sh -c COMMAND and go on without waiting
//   closeout               close standard output and error
//   hang                   never end
//   waitfor PATH           go on once the file PATH exists
//   bigline N              one line of N bytes on standard output
//   file NAME              create an empty file NAME in the working folder
//   callmodel              as OpenCode with a provider: POST a streamed chat
//                          request to the configured provider's base address
//                          with curl, and print what came back as one text part
//   onterm PATH            from now on a SIGTERM appends "term" and a line feed
//                          to PATH, and the fake goes on
//   ontermexit PATH        the same, then it ends with code 0
//   exit N                 end with code N (the default is 0)
// A script whose first line is "noread" leaves standard input unread (and
// writes no record), like an agent that is busy elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Where SIGTERM is recorded, and whether it ends us; set before the handler is.
char term_record[4096];
volatile sig_atomic_t term_ends = 0;

void on_term(int) {
  const int fd = ::open(term_record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, "term\n", 5);
    ::close(fd);
  }
  if (term_ends) ::_exit(0);
}

[[noreturn]] void hang() {
  while (true) ::pause();
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// What curl wrote on standard output.
std::string run_curl(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void call_model(const std::string& prompt) {
  const char* content = std::getenv("OPENCODE_CONFIG_CONTENT");
  const auto config = nlohmann::ordered_json::parse(content ? content : "{}");
  const auto& provider = config.at("provider").begin().value();
  const std::string base = provider.at("options").at("baseURL");
  const std::string key = provider.at("options").at("apiKey");
  std::string model = config.at("model");
  model = model.substr(model.find('/') + 1);
  nlohmann::ordered_json body{{"model", model}, {"stream", true},
                              {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", prompt}}})}};
  const std::string answer = run_curl({"curl", "-sS", "-N", "-X", "POST", base + "/chat/completions", "-H",
                                       "Authorization: Bearer " + key, "-H", "Content-Type: application/json",
                                       "--data-binary", body.dump()});
  nlohmann::ordered_json part{{"id", "prt_model"}, {"messageID", "msg_model"}, {"sessionID", "ses_fake"},
                              {"type", "text"}, {"text", answer}, {"time", {{"start", 1}, {"end", 2}}}};
  nlohmann::ordered_json line{{"type", "text"}, {"timestamp", 1}, {"sessionID", "ses_fake"}, {"part", part}};
  write_all(1, line.dump() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self(argv[0]);
  const fs::path dir = self.parent_path();
  const std::string name = self.filename().string();
  const bool version = argc == 2 && std::string(argv[1]) == "--version";

  fs::path script_path = dir / (name + (version ? ".version" : ".script"));
  int turn = 0;
  if (!version) {
    std::ifstream(dir / (name + ".turns")) >> turn;
    std::ofstream(dir / (name + ".turns")) << ++turn;
    if (fs::path numbered = dir / (name + ".script." + std::to_string(turn)); fs::exists(numbered)) script_path = numbered;
  }
  std::ifstream script(script_path);
  std::string first;
  const auto script_start = script.tellg();
  const bool noread = std::getline(script, first) && first == "noread";
  if (!noread) {
    script.clear();
    script.seekg(script_start);
  }

  std::string last_stdin;
  if (!version && !noread) {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    nlohmann::ordered_json record;
    record["argv"] = nlohmann::ordered_json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = nlohmann::ordered_json::object();
    for (char** e = environ; *e; ++e) {
      std::string pair = *e;
      auto eq = pair.find('=');
      if (eq != std::string::npos) record["env"][pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    record["cwd"] = fs::current_path().string();
    record["stdin"] = input;
    last_stdin = input;
    record["pid"] = ::getpid();
    // A temporary file of this run's own: two runs started together (two
    // sessions at once) would otherwise take it from each other.
    const fs::path temporary = dir / (name + ".record.json.tmp." + std::to_string(::getpid()));
    std::ofstream(temporary) << record.dump();
    // Each run's own copy as well: a later run, started while this one still
    // goes on, replaces the plain record.
    fs::copy_file(temporary, dir / (name + ".record." + std::to_string(turn) + ".json"),
                  fs::copy_options::overwrite_existing);
    fs::rename(temporary, dir / (name + ".record.json"));
  }

  if (version) std::ofstream(dir / (name + ".version-pid")) << ::getpid();

  for (std::string line; std::getline(script, line);) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out") write_all(1, rest + "\n");
    else if (verb == "err") write_all(2, rest + "\n");
    else if (verb == "raw") write_all(1, from_hex(rest));
    else if (verb == "outfile" || verb == "errfile") {
      std::ifstream file(rest, std::ios::binary);
      write_all(verb == "outfile" ? 1 : 2, std::string(std::istreambuf_iterator<char>(file), {}));
    }
    else if (verb == "sleep") ::usleep(static_cast<useconds_t>(std::stoi(rest)) * 1000);
    else if (verb == "closeout") {
      ::close(1);
      ::close(2);
    } else if (verb == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        std::ofstream(dir / (name + ".grandchild")) << ::getpid();
        hang();
      }
    } else if (verb == "file") {
      std::ofstream(fs::current_path() / rest).flush();
    } else if (verb == "spawn") {
      if (::fork() == 0) {
        ::execl("/bin/sh", "sh", "-c", rest.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    } else if (verb == "bigline") {
      write_all(1, std::string(std::stoul(rest), 'x') + "\n");
    } else if (verb == "callmodel") {
      call_model(last_stdin);
    } else if (verb == "waitfor") {
      while (!fs::exists(rest)) ::usleep(5000);
    } else if (verb == "onterm" || verb == "ontermexit") {
      term_record[rest.copy(term_record, sizeof term_record - 1)] = '\0';
      term_ends = verb == "ontermexit";
      struct sigaction action {};
      action.sa_handler = on_term;
      ::sigaction(SIGTERM, &action, nullptr);
    } else if (verb == "hang") {
      hang();
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
