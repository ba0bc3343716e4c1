#include "base/error.h"

namespace base {

struct Error::Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> causes;
    long code = 0;
};

Error Error::make(std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    return Error(std::move(n));
}

Error Error::wrapping(std::string text, Error cause) {
    std::vector<Error> causes;
    causes.push_back(std::move(cause));
    return wrapping(std::move(text), std::move(causes));
}

Error Error::wrapping(std::string text, std::vector<Error> causes) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    for (auto& c : causes) {
        if (c.node_) n->causes.push_back(std::move(c.node_));
    }
    return Error(std::move(n));
}

Error Error::system(std::string text, long nativeCode, Error kind) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->code = nativeCode;
    if (kind.node_) n->causes.push_back(std::move(kind.node_));
    return Error(std::move(n));
}

const std::string& Error::text() const {
    static const std::string empty;
    return node_ ? node_->text : empty;
}

long Error::nativeCode() const {
    std::vector<const Node*> todo;
    if (node_) todo.push_back(node_.get());
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (n->code != 0) return n->code;
        for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) todo.push_back(it->get());
    }
    return 0;
}

bool Error::is(const Error& target) const {
    if (!node_ || !target.node_) return node_ == target.node_;
    std::vector<const Node*> todo{node_.get()};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (n == target.node_.get()) return true;
        for (const auto& c : n->causes) todo.push_back(c.get());
    }
    return false;
}

std::vector<Error> Error::causes() const {
    std::vector<Error> out;
    if (node_) {
        for (const auto& c : node_->causes) out.push_back(Error(c));
    }
    return out;
}

Error wrap(const Error& cause, std::string_view context) {
    if (!cause) return Error();
    std::string text(context);
    text += ": ";
    text += cause.text();
    return Error::wrapping(std::move(text), cause);
}

Error join(std::vector<Error> errs) {
    std::vector<Error> members;
    for (auto& e : errs) {
        if (e) members.push_back(std::move(e));
    }
    if (members.empty()) return Error();
    if (members.size() == 1) return members.front();
    std::string text;
    for (const auto& m : members) {
        if (!text.empty()) text += '\n';
        text += m.text();
    }
    return Error::wrapping(std::move(text), std::move(members));
}

const Error errNotFound = Error::make("no existe");
const Error errExists = Error::make("ya existe");
const Error errPermission = Error::make("permiso denegado");
const Error errSharing = Error::make("archivo en uso por otro proceso");
const Error errNoSpace = Error::make("sin espacio en disco");
const Error errIsLink = Error::make("enlace o punto de reanalisis no permitido");
const Error errInvalid = Error::make("argumento invalido");
const Error errUnsupported = Error::make("operacion no soportada");

}  // namespace base
