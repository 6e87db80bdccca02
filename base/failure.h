#pragma once
// How a checking or acting operation reports a failure.
//
// The operation itself returns a Failure: the rule that refused (its component's enum, whose first value
// None means nothing refused), the sentence for the user that the rule gives, and where it can be told,
// the file concerned and the system's error code. One value carries the whole fact, so the rule a test or
// a log sees is the rule that chose the sentence the user sees.
//
// Callers that only tell the user keep the older form, a bool and an optional message, through report():
//
//     return checkInstalledTree(root, manifest, release).report(message);
//
// A bool-returning step writes one complete sentence into the caller's optional message through fail(),
// so that every failure is a single line:
//
//     if (!isPlainDirectory(root))
//         return fail(message, kRootNotPlain);
//
// On success an operation leaves the message untouched.

#include <QString>

#include <type_traits>
#include <utility>
#include <variant>

namespace updater {

[[nodiscard]] inline bool fail(QString *message, const QString &text) {
    if (message) *message = text;
    return false;
}

template <typename Rule> struct Failure {
    Failure() = default; // nothing refused
    Failure(Rule refusedBy, QString text, QString concerned = {}, int error = 0)
        : rule(refusedBy), sentence(std::move(text)), file(std::move(concerned)), systemError(error) {}

    Rule rule = Rule::None;
    QString sentence;    // for the user; empty when nothing refused
    QString file;        // the file or listed key the rule is about; empty when it is about none
    int systemError = 0; // the system's error of the operation that refused (errno, GetLastError); 0 if none

    bool refused() const { return rule != Rule::None; }

    // The bool-and-sentence form: true when nothing refused (message untouched), otherwise the sentence.
    [[nodiscard]] bool report(QString *message) const { return !refused() || fail(message, sentence); }
};

// A failure's rule for a log or a test, by the ruleName of each component's enum: the rule, then the rule
// of the step it passes on after a "/" when there is one, for example
// "install.new-tree-refused/tree.content-mismatch".
template <typename Rule, typename... Steps>
QString ruleTrail(Rule rule, const std::variant<std::monostate, Steps...> &step) {
    QString trail = ruleName(rule);
    std::visit(
        [&trail](const auto &inner) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(inner)>, std::monostate>)
                trail += u'/' + ruleName(inner);
        },
        step);
    return trail;
}

} // namespace updater
