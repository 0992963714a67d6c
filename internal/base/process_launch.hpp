// What both systems' process runners share: a program resolved to the file to start with its
// argument vector, and the cap on the output a run keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace torvane::process::detail {

struct ProgramSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};

// The system's own rule: the file that starts for program (a path, or a name looked up in PATH).
Result<std::string> resolveProgram(const std::string& program);
// The error for a program found neither at its path nor in PATH, worded as callers expect it.
Error notFound(const std::string& program);

// What to start for a program, before the system's handles or descriptors are chosen.
Result<ProgramSpec> specFor(const std::string& program, const std::vector<std::string>& args,
                            std::vector<std::string> env, const std::string& dir);

// Appends as much of chunk as leaves buf within cap; true when some of it was dropped.
bool appendCapped(std::string& buf, size_t cap, std::string_view chunk);

// The pipes of one run: the child's ends until the start, the parent's ends after it. `Owner`
// is the system's handle owner, `Pipe` a pair of them (read, write).
template <class Owner, class Pipe>
struct RunPipes {
  Owner childStdin;  // the null device when there is no input
  Owner stdinWrite;  // invalid when there is no input
  Pipe out;
  std::optional<Pipe> err;  // none when the outputs are combined

  const Owner& childErr() const { return err ? err->write : out.write; }
  // Once the child has its copies: the parent's are all that keep its reads from ending.
  void closeChildEnds() {
    childStdin.reset();
    out.write.reset();
    if (err) err->write.reset();
  }
};

// `openNull()` opens the null device for the child to read; `makePipe(childReads)` makes a
// pipe whose read end (or write end) is the child's.
template <class Owner, class Pipe, class OpenNull, class MakePipe>
Result<RunPipes<Owner, Pipe>> openRunPipes(const Options& opts, OpenNull openNull, MakePipe makePipe) {
  RunPipes<Owner, Pipe> p;
  if (opts.stdinData.empty()) {
    auto null = openNull();
    if (!null) return fail(null.error());
    p.childStdin = std::move(*null);
  } else {
    auto in = makePipe(true);
    if (!in) return fail(in.error());
    p.childStdin = std::move(in->read);
    p.stdinWrite = std::move(in->write);
  }
  auto out = makePipe(false);
  if (!out) return fail(out.error());
  p.out = std::move(*out);
  if (!opts.combineOutput) {
    auto err = makePipe(false);
    if (!err) return fail(err.error());
    p.err = std::move(*err);
  }
  return p;
}

template <class Spec, class Owner, class Pipe>
struct PreparedRun {
  Spec spec;
  RunPipes<Owner, Pipe> pipes;
};

// Everything a run needs before its child starts, or why it cannot start; `Spec` is the
// system's start record, made from the program's.
template <class Spec, class Owner, class Pipe, class OpenNull, class MakePipe>
Result<PreparedRun<Spec, Owner, Pipe>> prepareRun(const Context& ctx, const std::string& program,
                                                  const std::vector<std::string>& args, const Options& opts,
                                                  std::vector<std::string> env, OpenNull openNull, MakePipe makePipe) {
  if (auto e = ctx.err()) return fail(*e);
  auto found = specFor(program, args, std::move(env), opts.dir);
  if (!found) return fail(found.error());
  auto pipes = openRunPipes<Owner, Pipe>(opts, openNull, makePipe);
  if (!pipes) return fail(pipes.error());
  return PreparedRun<Spec, Owner, Pipe>{Spec(std::move(*found)), std::move(*pipes)};
}

}  // namespace torvane::process::detail
