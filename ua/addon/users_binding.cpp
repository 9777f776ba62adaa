/*
 * Gives JavaScript a class around the users store, with three ways through it. Quick questions are
 * answered at once on the JavaScript thread. A login goes to the store's asynchronous check, and
 * its outcome returns through a thread-safe function that resolves a promise. Changes to the users
 * run on the worker pool and resolve theirs when the worker completes. They share one store
 * pointer, which closing empties; from then on most methods throw, while a login still gets an
 * answer and a question whether a user exists gets false.
 */
#include "ua/addon/users_binding.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <utility>

#include "service/users_store.h"

namespace ua {

namespace {

// A path of the users file is the state directory's and ours; a longer one is a mistake.
constexpr std::size_t kMostPathBytes = 4096;

// Takes strings only and converts nothing: the number 12 gives the fallback, not "12". A missing
// argument does the same, so callers need no check of their own.
std::string StringOr(const Napi::CallbackInfo& info, std::size_t index, std::string fallback = {}) {
    if (info.Length() <= index || !info[index].IsString()) return fallback;
    return info[index].As<Napi::String>().Utf8Value();
}

// Keeps the order of the given list, one {line, text} object per problem; no problems give an
// empty array, not null.
Napi::Array ProblemsArray(Napi::Env env, const std::vector<service::UserProblem>& problems) {
    Napi::Array out = Napi::Array::New(env, problems.size());
    for (std::size_t k = 0; k < problems.size(); ++k) {
        Napi::Object one = Napi::Object::New(env);
        one.Set("line", Napi::Number::New(env, static_cast<double>(problems[k].line)));
        one.Set("text", Napi::String::New(env, problems[k].text));
        out.Set(static_cast<uint32_t>(k), one);
    }
    return out;
}

// The promise of one login, resolved on JavaScript's thread with what the login thread found.
struct PendingLogin {
    explicit PendingLogin(Napi::Env env) : deferred(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise::Deferred deferred;
};

// Runs on the JavaScript thread, once per queued outcome. The outcome is this call's to free, and
// is taken over before the checks so that the early return frees it too. `pending` is only
// borrowed: the finalizer given in Verify deletes it.
void DeliverLogin(Napi::Env env, Napi::Function, PendingLogin* pending, service::LoginOutcome* outcome) {
    std::unique_ptr<service::LoginOutcome> owned(outcome);
    // No environment: the process is ending, and nobody waits for the answer.
    if (env == nullptr || pending == nullptr || !owned) return;
    Napi::Object out = Napi::Object::New(env);
    out.Set("valid", Napi::Boolean::New(env, owned->valid));
    out.Set("busy", Napi::Boolean::New(env, owned->busy));
    out.Set("waitedMs", Napi::Number::New(env, owned->waitedMs));
    out.Set("failures", Napi::Number::New(env, owned->failuresInARow));
    pending->deferred.Resolve(out);
}

using LoginAnswer = Napi::TypedThreadSafeFunction<PendingLogin, service::LoginOutcome, DeliverLogin>;

// add, changePassword and remove: the file is written on the worker pool (an add derives the
// hash first, which takes a noticeable fraction of a second).
class WriteWorker final : public Napi::AsyncWorker {
public:
    enum class Kind { kAdd, kChangePassword, kRemove };

    // Made on the JavaScript thread, as the promise needs the environment. Name and password are
    // held as the worker's own strings because Execute may not read JavaScript values.
    WriteWorker(Napi::Env env, std::shared_ptr<service::UsersStore> store, Kind kind, std::string name,
                std::string password)
        : Napi::AsyncWorker(env), store_(std::move(store)), kind_(kind), name_(std::move(name)),
          password_(std::move(password)), deferred_(Napi::Promise::Deferred::New(env)) {}
    // A plain memset just before the string is freed could be optimised away; OPENSSL_cleanse is
    // not. It covers the bytes this member holds at the end, and for a removal the string is
    // empty.
    ~WriteWorker() override { OPENSSL_cleanse(password_.data(), password_.size()); }

    Napi::Promise Promise() { return deferred_.Promise(); }

    // Runs on a pool thread, so it touches no JavaScript value and leaves its answer in result_
    // and problem_. OnOK reads them only after this has returned, which is why they need no lock.
    void Execute() override {
        switch (kind_) {
            case Kind::kAdd: result_ = store_->Add(name_, password_, problem_); break;
            case Kind::kChangePassword: result_ = store_->ChangePassword(name_, password_, problem_); break;
            case Kind::kRemove: result_ = store_->Remove(name_, problem_); break;
        }
    }

    // Back on the JavaScript thread. A refused write also resolves the promise, so the caller has
    // to look at `error`. The cast keeps the code unsigned: 0x80004005 arrives as 2147500037, not
    // as -2147467259. `problem` is null when the store gave no text.
    void OnOK() override {
        Napi::Env env = Env();
        Napi::Object out = Napi::Object::New(env);
        out.Set("error", Napi::Number::New(env, static_cast<uint32_t>(result_)));
        out.Set("problem", problem_.empty() ? env.Null() : Napi::String::New(env, problem_));
        deferred_.Resolve(out);
    }

private:
    std::shared_ptr<service::UsersStore> store_;
    Kind kind_;
    std::string name_;
    std::string password_;
    HRESULT result_ = E_UNEXPECTED;
    std::string problem_;
    Napi::Promise::Deferred deferred_;
};

// All its methods run on the JavaScript thread, so store_ itself needs no lock; work on other
// threads never reads this member.
class UsersStoreObject final : public Napi::ObjectWrap<UsersStoreObject> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "UsersStore",
                           {InstanceMethod("load", &UsersStoreObject::Load),
                            InstanceMethod("refresh", &UsersStoreObject::Refresh),
                            InstanceMethod("generation", &UsersStoreObject::Generation),
                            InstanceMethod("problems", &UsersStoreObject::Problems),
                            InstanceMethod("names", &UsersStoreObject::Names),
                            InstanceMethod("has", &UsersStoreObject::Has),
                            InstanceMethod("penaltyFor", &UsersStoreObject::PenaltyFor),
                            InstanceMethod("verify", &UsersStoreObject::Verify),
                            InstanceMethod("add", &UsersStoreObject::Add),
                            InstanceMethod("changePassword", &UsersStoreObject::ChangePassword),
                            InstanceMethod("remove", &UsersStoreObject::Remove),
                            InstanceMethod("close", &UsersStoreObject::Close)});
    }

    explicit UsersStoreObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<UsersStoreObject>(info) {
        Napi::Env env = info.Env();
        if (info.Length() < 1 || !info[0].IsString()) {
            Napi::TypeError::New(env, "new UsersStore(file) needs the users file's path").ThrowAsJavaScriptException();
            return;
        }
        const std::string file = info[0].As<Napi::String>().Utf8Value();
        // The limit counts UTF-8 bytes, not characters: 4096 pass, 4097 do not. A zero character
        // is refused because file calls that take C strings would stop there, so "/a\0b" would
        // name "/a".
        if (file.empty() || file.size() > kMostPathBytes || file.find('\0') != std::string::npos) {
            Napi::TypeError::New(env, "the users file's path is empty, too long or holds a zero character")
                .ThrowAsJavaScriptException();
            return;
        }
        store_ = std::make_shared<service::UsersStore>(file);
    }

private:
    // The store, or a thrown error when it was closed (or never made).
    service::UsersStore* Open(const Napi::CallbackInfo& info) {
        // The throw only leaves an exception pending and null is still returned, so each caller
        // must test the result and go back to JavaScript without using the store.
        if (!store_) Napi::Error::New(info.Env(), "the users store is closed").ThrowAsJavaScriptException();
        return store_.get();
    }

    // Uses store_ unchecked, so the caller must have been through Open. The problems come in as an
    // argument, so Load has finished before the generation is read, and the number belongs to the
    // list beside it.
    Napi::Value LoadResult(Napi::Env env, const std::vector<service::UserProblem>& problems) {
        Napi::Object out = Napi::Object::New(env);
        out.Set("generation", Napi::Number::New(env, static_cast<double>(store_->Generation())));
        out.Set("problems", ProblemsArray(env, problems));
        return out;
    }

    Napi::Value Load(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        return LoadResult(info.Env(), store->Load());
    }

    Napi::Value Refresh(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        return Napi::Boolean::New(info.Env(), store->Refresh());
    }

    Napi::Value Generation(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        // As a JavaScript number the generation is exact up to 2^53.
        return Napi::Number::New(info.Env(), static_cast<double>(store->Generation()));
    }

    Napi::Value Problems(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        return ProblemsArray(info.Env(), store->Problems());
    }

    Napi::Value Names(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        const std::vector<std::string> names = store->Names();
        Napi::Array out = Napi::Array::New(info.Env(), names.size());
        for (std::size_t k = 0; k < names.size(); ++k)
            out.Set(static_cast<uint32_t>(k), Napi::String::New(info.Env(), names[k]));
        return out;
    }

    // A closed store has no users: whoever asks may do nothing.
    Napi::Value Has(const Napi::CallbackInfo& info) {
        // Unlike its neighbours this does not go through Open: a missing name or one that is no
        // string gives false as well, without an exception.
        if (!store_ || info.Length() < 1 || !info[0].IsString()) return Napi::Boolean::New(info.Env(), false);
        return Napi::Boolean::New(info.Env(), store_->Has(info[0].As<Napi::String>().Utf8Value()));
    }

    Napi::Value PenaltyFor(const Napi::CallbackInfo& info) {
        service::UsersStore* store = Open(info);
        if (!store) return info.Env().Undefined();
        // An argument that is no string is looked up as the empty string instead of being refused.
        return Napi::Number::New(info.Env(), store->PenaltyFor(StringOr(info, 0)));
    }

    // Whatever JavaScript hands over, the answer is an outcome: a name or password that is no
    // string is a login that fails (and counts as a failure of its address).
    Napi::Value Verify(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        auto* pending = new PendingLogin(env);
        Napi::Promise promise = pending->deferred.Promise();
        // Queue size 0 means no limit, so an answer is not turned away for a full queue. The
        // thread count of 1 is the single Release that each path below owes. After it the queued
        // answer is still delivered, and only then does the finalizer delete `pending`; without
        // the Release both would stay for good.
        LoginAnswer answer = LoginAnswer::New(env, "quorvel35 login", 0, 1, pending,
                                              [](Napi::Env, void*, PendingLogin* done) { delete done; });
        // A closed store answers with a default-made outcome through the same function, so the
        // caller gets a promise here too and needs no second way of handling it.
        if (!store_) {
            auto* refused = new service::LoginOutcome();
            if (answer.NonBlockingCall(refused) != napi_ok) delete refused;
            answer.Release();
            return promise;
        }
        std::string password = StringOr(info, 1);
        store_->VerifyAsync(StringOr(info, 0), std::move(password), StringOr(info, 2),
                            [answer](const service::LoginOutcome& outcome) mutable {
                                // The outcome is copied to the heap because delivery happens
                                // later, on another thread's turn, when the reference may be gone.
                                // If queueing fails DeliverLogin will not run, so the copy is
                                // deleted here. The callback must run once per login, since it
                                // gives up the only thread count.
                                auto* owned = new service::LoginOutcome(outcome);
                                if (answer.NonBlockingCall(owned) != napi_ok) delete owned;
                                answer.Release();
                            });
        return promise;
    }

    Napi::Value Write(const Napi::CallbackInfo& info, WriteWorker::Kind kind) {
        Napi::Env env = info.Env();
        if (!Open(info)) return env.Undefined();
        // A removal needs one argument and the other two kinds need two. Wrong arguments throw at
        // once rather than rejecting a promise, so nothing is queued for them.
        const bool withPassword = kind != WriteWorker::Kind::kRemove;
        if (info.Length() < (withPassword ? 2u : 1u) || !info[0].IsString() || (withPassword && !info[1].IsString())) {
            Napi::TypeError::New(env, withPassword ? "needs a user name and a password" : "needs a user name")
                .ThrowAsJavaScriptException();
            return env.Undefined();
        }
        // The worker gets its own share of the store, so a Close before it runs does not take the
        // store away from it.
        auto* worker = new WriteWorker(env, store_, kind, info[0].As<Napi::String>().Utf8Value(),
                                       withPassword ? info[1].As<Napi::String>().Utf8Value() : std::string());
        Napi::Promise promise = worker->Promise();
        // From here the worker deletes itself when it is done, so the promise was taken out first
        // and the pointer is not used again.
        worker->Queue();
        return promise;
    }

    Napi::Value Add(const Napi::CallbackInfo& info) { return Write(info, WriteWorker::Kind::kAdd); }
    Napi::Value ChangePassword(const Napi::CallbackInfo& info) {
        return Write(info, WriteWorker::Kind::kChangePassword);
    }
    Napi::Value Remove(const Napi::CallbackInfo& info) { return Write(info, WriteWorker::Kind::kRemove); }

    // Logins still waiting are answered as failed; a write under way keeps the store until it
    // is done.
    Napi::Value Close(const Napi::CallbackInfo& info) {
        // Drops only this object's share. Closing twice does no harm, as resetting an empty
        // pointer does nothing.
        store_.reset();
        return info.Env().Undefined();
    }

    // Null stands for closed as well as for a constructor that threw; nothing sets it again after
    // construction, so a closed object stays closed.
    std::shared_ptr<service::UsersStore> store_;
};

}  // namespace

// Exports the class itself, so JavaScript makes a store with `new UsersStore(file)`, and each such
// object has a store of its own.
void RegisterUsersStore(Napi::Env env, Napi::Object exports) {
    exports.Set("UsersStore", UsersStoreObject::Define(env));
}

}  // namespace ua
