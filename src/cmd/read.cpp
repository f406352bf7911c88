// control read <idx> ...: print posts as indented JSON with their locators, or
// with --json as one JSON array of their compact forms.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/control_util.h"
#include "vornax/codec.h"

namespace vesk::cmd {
namespace {

void PrintPost(const vornax::Post& p) {
  // The payload fields as they arrived: locators (or nothing); never fetched.
  std::string out = vornax::MarshalIndent(p);
  out += "\nmetadata locator arrived as: ";
  out += p.Metadata_.value_or("");
  out += "\n    data locator arrived as: ";
  out += p.Data_.value_or("");
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

void ReadAction(const Args& args) {
  agent::VeskAgentPtr agt = ControlAgent();
  // Every argument is checked before anything is read.
  std::vector<int64_t> indices;
  for (const std::string& a : args) {
    Result<int64_t> idx = ParseDecimal(a);
    if (!idx || *idx < 0) log::Fatal("args must be positive integer indices");
    indices.push_back(*idx);
  }
  // With --json: one array of the posts read, written once all are read.
  std::string json = "[";
  for (int64_t idx : indices) {
    Result<PostPtr> post = agt->Read(idx);
    if (!post) {
      log::Errorf("unable to read post {}: {}", idx, post.error().message());
      SetFailed();  // the other indices are still read
      continue;
    }
    auto rec = std::dynamic_pointer_cast<vornax::Post>(*post);
    if (!rec) continue;
    if (!ControlJSON) {
      PrintPost(*rec);
      continue;
    }
    json += json.size() > 1 ? "," : "";
    vornax::AppendCompact(*rec, json);
  }
  if (ControlJSON) {
    json += "]\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace vesk::cmd
