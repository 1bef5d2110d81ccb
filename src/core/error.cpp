/*
 * Each Error is a shared pointer to an immutable node holding its text and causes, so copies share
 * identity and == compares nodes. Wrap and Join drop empty errors, so a cause list holds only real
 * ones. Is walks the cause tree depth first.
 */
#include "core/error.h"

namespace qlv::core {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}})); }

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes)}));
}

// The empty error has no node, so the shared static empty string is returned by reference instead
// of a temporary.
const std::string& Error::Text() const noexcept { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const noexcept { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  // Identity, not text, decides a match; a different node with the same text goes on to the
  // causes.
  if (err == target) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error{};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Text();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

}  // namespace qlv::core
