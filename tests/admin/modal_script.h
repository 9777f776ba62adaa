// Acts on the modal dialogs that the code under test opens and runs itself (dialog.exec()), one
// step at a time: a step waits until the active modal window is of its type, then acts on it.
// Actions must not block: one that opens another modal dialog posts its click instead
// (ClickLater), so that the step returns first.
//
// A step that does not come within the limit fails the script, and so does a modal dialog that
// comes after the last step; a failed script cancels every modal dialog it sees from then on, so
// that the code under test ends instead of waiting for ever.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class ModalScript {
public:
    static constexpr qint64 kStepLimitMs = 30000;

    ModalScript() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    }

    template <class Window>
    ModalScript& On(std::function<void(Window&)> action, std::string what = {}) {
        steps_.push_back(Step{[action](QWidget* window) {
                                  auto* typed = dynamic_cast<Window*>(window);
                                  if (typed == nullptr) return false;
                                  action(*typed);
                                  return true;
                              },
                              what.empty() ? TypeName<Window>() : what});
        return *this;
    }

    void Start() {
        stepClock_.start();
        timer_.start();
    }

    bool Done() const { return next_ == steps_.size() && failure_.empty(); }
    // What went wrong, for the failure message.
    const std::string& Failure() const { return failure_; }

    // Clicks the button once the current step has returned.
    static void ClickLater(QAbstractButton* button) {
        QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
    }

private:
    template <class Window>
    static std::string TypeName() {
        int status = 0;
        char* readable = abi::__cxa_demangle(typeid(Window).name(), nullptr, nullptr, &status);
        std::string name = status == 0 && readable != nullptr ? readable : typeid(Window).name();
        std::free(readable);
        return name;
    }

    struct Step {
        std::function<bool(QWidget*)> act;
        std::string what;
    };

    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) modal = nullptr;
        if (!failure_.empty()) {
            if (modal != nullptr) Cancel(modal);
            return;
        }
        if (next_ == steps_.size()) {
            // The window of the last step may still be closing (a posted click); any other is
            // one that nothing expected.
            if (modal != nullptr && modal != lastActedOn_.data()) {
                failure_ = std::string("a modal window after the last step: ") + modal->metaObject()->className();
                Cancel(modal);
            }
            return;
        }
        if (modal != nullptr && modal != lastActedOn_.data() && steps_[next_].act(modal)) {
            lastActedOn_ = modal;
            ++next_;
            stepClock_.restart();
        } else if (stepClock_.hasExpired(kStepLimitMs)) {
            failure_ = "no " + steps_[next_].what + " within the limit";
        }
    }

    static void Cancel(QWidget* modal) {
        if (auto* dialog = dynamic_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
    }

    QTimer timer_;
    QElapsedTimer stepClock_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QPointer<QWidget> lastActedOn_;
    std::string failure_;
};
