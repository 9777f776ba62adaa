/*
 * Loads a configuration file on the worker pool and answers with a promise. CheckConfiguration
 * takes the optional name on JavaScript's thread and queues a CheckWorker. Its Execute runs on a
 * pool thread and leaves the name and the outcome in members; OnOK, back on JavaScript's thread,
 * builds the object from them. The two never overlap, so the members need no lock.
 */
#include "ua/addon/config_check.h"

#include <cstdio>
#include <optional>
#include <string>

#include "config/configuration_check.h"
#include "platform/win32/text.h"
#include "runtime/server_settings.h"

namespace ua {

namespace {

// The cast makes the signed HRESULT print as eight hex digits: E_FAIL gives 0x80004005.
std::string Hex(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

class CheckWorker final : public Napi::AsyncWorker {
public:
    CheckWorker(Napi::Env env, std::optional<std::string> file)
        : Napi::AsyncWorker(env), file_(std::move(file)), deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise Promise() { return deferred_.Promise(); }

    void Execute() override {
        // The registry is read here, not on JavaScript's thread: it is a file too.
        const std::u16string name = file_ ? Utf8ToUtf16(*file_) : ServerSettings::ConfigurationFileName();
        name_ = Utf16ToUtf8(name);
        check_ = CheckConfigurationFile(name);
    }

    void OnOK() override {
        Napi::Env env = Env();
        Napi::Object out = Napi::Object::New(env);
        out.Set("file", name_);
        out.Set("whole", check_.LoadsWhole());
        out.Set("result", Napi::Number::New(env, static_cast<uint32_t>(check_.result)));
        if (check_.problem) {
            out.Set("problem", FormatTableLoaderMessage(*check_.problem));
        } else if (!check_.LoadsWhole()) {
            // The check failed without naming a problem, so the text is made from the file name
            // and the result code.
            out.Set("problem", "Configuration file \"" + name_ + "\": the check failed: " + Hex(check_.result));
        } else {
            out.Set("problem", env.Null());
        }
        Napi::Array reports = Napi::Array::New(env, check_.reports.size());
        for (std::size_t k = 0; k < check_.reports.size(); ++k) reports.Set(static_cast<uint32_t>(k), check_.reports[k]);
        out.Set("reports", reports);
        deferred_.Resolve(out);
    }

private:
    std::optional<std::string> file_;
    std::string name_;
    ConfigurationCheck check_;
    Napi::Promise::Deferred deferred_;
};

}  // namespace

Napi::Value CheckConfiguration(const Napi::CallbackInfo& info) {
    std::optional<std::string> file;
    if (info.Length() > 0 && info[0].IsString()) file = info[0].As<Napi::String>().Utf8Value();
    // The worker deletes itself once it is done, so the promise is taken before Queue.
    auto* worker = new CheckWorker(info.Env(), std::move(file));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

}  // namespace ua
