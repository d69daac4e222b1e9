#include "core/error.h"

#include <cstring>
#include <string>

namespace nuvra {

Error::Error(std::string text) : node_(std::make_shared<Node>()) {
  std::const_pointer_cast<Node>(node_)->text = std::move(text);
}

Error::Error(const ErrorId& id, std::string text)
    : node_(std::make_shared<Node>()) {
  auto n = std::const_pointer_cast<Node>(node_);
  n->text = text.empty() ? std::string(id.name) : std::move(text);
  n->id = &id;
}

Error Error::fromErrno(int err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text)).withErrno(err);
}

Error Error::wrap(std::string_view context, Error inner) {
  std::string text(context);
  text += ": ";
  text += inner.text();
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->inner.push_back(std::move(inner));
  return Error(std::move(n));
}

Error Error::join(Error first, Error second) {
  std::string text = first.text() + "\n" + second.text();
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->inner.push_back(std::move(first));
  n->inner.push_back(std::move(second));
  return Error(std::move(n));
}

std::optional<Error> Error::join(std::optional<Error> first,
                                 std::optional<Error> second) {
  if (first && second) return join(std::move(*first), std::move(*second));
  return first ? first : second;
}

template <typename Pred>
const Error::Node* Error::find(Pred pred) const {
  if (pred(*node_)) return node_.get();
  for (const Error& e : node_->inner) {
    if (const Node* n = e.find(pred)) return n;
  }
  return nullptr;
}

bool Error::is(const ErrorId& id) const {
  return find([&](const Node& n) { return n.id == &id; }) != nullptr;
}

std::optional<std::string> Error::textOf(const ErrorId& id) const {
  const Node* n = find([&](const Node& n) { return n.id == &id; });
  if (n == nullptr) return std::nullopt;
  return n->text;
}

std::optional<int> Error::httpStatus() const {
  const Node* n = find([](const Node& n) { return n.id == &errRequest; });
  if (n == nullptr) return std::nullopt;
  return n->status;
}

bool Error::hasHttpStatus(int status) const {
  return find([&](const Node& n) {
           return n.id == &errRequest && n.status == status;
         }) != nullptr;
}

int Error::sysErrno() const {
  const Node* n = find([](const Node& n) { return n.err != 0; });
  return n ? n->err : 0;
}

Error Error::withStatus(int status) const {
  auto n = std::make_shared<Node>(*node_);
  n->status = status;
  return Error(std::move(n));
}

Error Error::withErrno(int err) const {
  auto n = std::make_shared<Node>(*node_);
  n->err = err;
  return Error(std::move(n));
}

Error Error::also(const ErrorId& id) const {
  auto n = std::make_shared<Node>(*node_);
  n->inner.push_back(Error(id, n->text));
  return Error(std::move(n));
}

Error requestError(int status) {
  return Error(errRequest, "a central retornou HTTP " + std::to_string(status))
      .withStatus(status);
}

bool isRevoked(const Error& err) {
  // Every requestError in the tree counts, not only the first one.
  return err.hasHttpStatus(401);
}

}  // namespace nuvra
