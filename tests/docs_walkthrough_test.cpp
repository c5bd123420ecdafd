// docs/line.md's walkthrough, run as written: its ```sh blocks in order
// (those fenced ```sh norun are shown, not run), each a bash script that
// stops at its first failing command, on a PostgreSQL server of the test's
// own. Only where a command must reach a plant's machines is it changed:
//
//   in the docs                      run as
//   host=dbhost, dbhost:5432:        the test server's socket folder and port
//   sudo -u postgres CMD             CMD as the test server's superuser (psql,
//                                    createuser, createdb only)
//   sudo CMD                         CMD as the test's own user, only when
//                                    every absolute path it names is below the
//                                    temporary root: the tests run as root in
//                                    CI, and the docs' commands must not
//                                    reach the machine's own configuration
//   ~ (~/.pgpass, ~/.config/...)     a temporary home, PGPASSFILE in it
//   /etc/sw40913, /var/lib/sw40913,  the same folders below a temporary root
//   /srv/fw
//   Sim40913.sim, 3a1f...e9          a simulator's image, and its SHA-256
//   sw40913-cli                      the built program; a station or db serve
//                                    runs until it is ready and is stopped as
//                                    by Ctrl-C; db serve on a free port
//   a password prompt                answered THE-PASSWORD
//
// The test server trusts its socket, so no password is checked.
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/cli_process.h"
#include "tests/pg_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CliRun;
using testing_support::PgServer;

struct Block {
  int line = 0;  // of its opening fence
  std::string text;
};

// The runnable shell blocks of a Markdown text, in order: fenced ```sh,
// indented as a list item's may be (the fence's indent is taken off every
// line); ```sh norun and every other kind left out.
std::vector<Block> ShellBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream lines(markdown);
  std::optional<Block> open;
  std::size_t indent = 0;
  bool skipping = false;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::size_t start = line.find_first_not_of(' ');
    const std::string_view rest =
        start == std::string::npos ? std::string_view() : std::string_view(line).substr(start);
    if (!open && !skipping) {
      if (rest.substr(0, 3) != "```") continue;
      if (rest == "```sh") {
        open = Block{number, {}};
      } else {
        skipping = true;
      }
      indent = start;
      continue;
    }
    if (rest == "```") {
      if (open) blocks.push_back(*std::exchange(open, std::nullopt));
      skipping = false;
      continue;
    }
    if (open) open->text += (line.size() > indent ? line.substr(indent) : std::string()) + "\n";
  }
  return blocks;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

void WriteScript(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

std::string Slurped(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DocsWalkthroughTest : public testing_support::WithPgDatabase<> {
 protected:
  void SetUp() override {
    WithPgDatabase::SetUp();
    superuser_ = PgServer::Query(server_->SuperuserConninfo(db_), "SELECT current_user");
    ASSERT_EQ(superuser_.rfind("ERROR", 0), std::string::npos) << superuser_;
    for (const fs::path& folder : {Home(), Root() / "etc/sw40913", Root() / "var/lib/sw40913",
                                   Root() / "srv/fw", Work(), Bin()}) {
      fs::create_directories(folder);
    }
    const fs::path image = dir_.Write("work/Sim40913.sim", testing_support::Pattern(0x20000));
    fs::copy_file(image, Root() / "srv/fw/Sim40913.sim");
    const CliRun digest =
        testing_support::RunProgram({"/usr/bin/sha256sum", image.string()}, {}, 60s);
    ASSERT_EQ(digest.code, 0) << digest.err;
    imageSha256_ = digest.out.substr(0, 64);
    // The built program. A station or db serve, which would run until
    // Ctrl-C, is stopped so once it says it is ready, and fails when it
    // never got there.
    std::string cli = R"(#!/bin/bash
case "${1-} ${2-}" in
  "station "*) ready='Station ready' ;;
  "db serve") ready='Serving the line on'; set -- "$@" --listen 127.0.0.1:0 ;;
  *) exec CLI "$@" ;;
esac
said=$(mktemp)
CLI "$@" 2>"$said" &
running=$!
until grep -q "$ready" "$said" || ! kill -0 $running 2>/dev/null; do sleep 0.1; done
kill -INT $running 2>/dev/null
wait $running && code=0 || code=$?
cat "$said" >&2
grep -q "$ready" "$said" || exit $((code ? code : 1))
[ $code -eq 0 ] || [ $code -eq 130 ]
)";
    Replace(cli, "CLI", SW40913_CLI);
    WriteScript(Bin() / "sw40913-cli", cli);
    std::string sudo = R"(#!/bin/sh
if [ "$1" = -u ]; then
  case "$2 $3" in
    "postgres psql" | "postgres createuser" | "postgres createdb") ;;
    *) echo "sudo: the test runs only PostgreSQL's clients as postgres: $*" >&2; exit 1 ;;
  esac
  shift 2
  export PGUSER=SUPERUSER PGHOST=SOCKET PGPORT=PORT
  exec "$@"
fi
command=$1
shift
for word in "$@"; do
  case "$word" in
    ROOT/*) ;;
    /*) echo "sudo: $word is outside the test's folders: fence the block sh norun" >&2; exit 1 ;;
  esac
done
exec "$command" "$@"
)";
    Replace(sudo, "SUPERUSER", superuser_);
    Replace(sudo, "ROOT", Root().string());
    Replace(sudo, "SOCKET", server_->Host());
    Replace(sudo, "PORT", std::to_string(server_->Port()));
    WriteScript(Bin() / "sudo", sudo);
    std::ofstream answers(dir_.Path() / "answers");
    for (int i = 0; i < 8; ++i) answers << "THE-PASSWORD\n";
  }

  fs::path Home() const { return dir_.Path() / "home"; }
  fs::path Root() const { return dir_.Path() / "root"; }
  fs::path Work() const { return dir_.Path() / "work"; }
  fs::path Bin() const { return dir_.Path() / "bin"; }

  // A block as the test runs it: the docs' text with the table above.
  std::string AsRun(std::string text) const {
    const std::string server = server_->Host() + " port=" + std::to_string(server_->Port());
    Replace(text, "host=dbhost", "host=" + server);
    Replace(text, "dbhost:5432:", server_->Host() + ":" + std::to_string(server_->Port()) + ":");
    for (const char* folder : {"/etc/sw40913", "/var/lib/sw40913", "/srv/fw"}) {
      Replace(text, std::string(" ") + folder, " " + Root().string() + folder);
    }
    Replace(text, "3a1f...e9", imageSha256_);
    return text;
  }

  // Runs a block with the answers on its standard input, in a session of
  // its own: a password prompt finds no terminal to ask on.
  CliRun Run(const Block& block, int index) const {
    const fs::path script = dir_.Path() / ("block" + std::to_string(index) + ".sh");
    std::ofstream(script) << AsRun(block.text);
    return testing_support::RunProgram(
        {"/usr/bin/env", "-C", Work().string(), "HOME=" + Home().string(),
         "PGPASSFILE=" + (Home() / ".pgpass").string(),
         "PATH=" + Bin().string() + ":" SW40913_PG_BIN ":/usr/bin:/bin", "/usr/bin/setsid",
         "/bin/bash", "-c", "exec bash -euxo pipefail \"$0\" <\"$1\"", script.string(),
         (dir_.Path() / "answers").string()},
        {}, 300s);
  }

  testing_support::TempDir dir_;
  std::string superuser_, imageSha256_;
};

TEST_F(DocsWalkthroughTest, LineSetUpAndReleaseRunAsWritten) {
  const std::string docs = Slurped(SW40913_DOCS_DIR "/line.md");
  const std::vector<Block> blocks = ShellBlocks(docs);
  // The walkthrough's steps are there to run: a fence changed by mistake
  // would leave nothing tested.
  std::string all;
  for (const Block& block : blocks) all += block.text;
  for (const char* step :
       {"createdb", "db init", "db pool add", "key new", "db project add", "db project approve",
        "db project release", "--sign", "db project renew", "--project meter", "db serve"}) {
    EXPECT_NE(all.find(step), std::string::npos) << step << " in no runnable block";
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const CliRun run = Run(blocks[i], static_cast<int>(i));
    ASSERT_EQ(run.code, 0) << "docs/line.md, the block at line " << blocks[i].line << ", as run:\n"
                           << AsRun(blocks[i].text) << "\nsaid:\n"
                           << run.out << run.err;
  }
}

}  // namespace
