#pragma once
// A mutex whose waiters are queued continuations, not blocked threads: lock() hands the guard
// to the continuation, posted on the executor, once every earlier holder has released it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace installer_ui::app {

template <typename T>
class AsyncMutex {
    struct Shared;

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : shared_(std::move(other.shared_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { unlock(); }
        // Gives the mutex up before the guard goes out of scope.
        void unlock() {
            if (shared_) {
                auto s = std::move(shared_);
                s->release(s);
            }
        }
        T& operator*() const { return shared_->value; }
        T* operator->() const { return &shared_->value; }

        // Made by the mutex only.
        explicit Guard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

    private:
        std::shared_ptr<Shared> shared_;
    };

    template <typename Executor>
    explicit AsyncMutex(Executor executor, T value)
        : shared_(std::make_shared<Shared>(std::move(value))) {
        shared_->post = [executor](std::function<void()> f) { boost::asio::post(executor, std::move(f)); };
    }

    // Runs `then` with the guard as soon as the mutex is free (in the order of the calls).
    void lock(std::function<void(Guard)> then) {
        std::unique_lock lk(shared_->mutex);
        if (!shared_->locked) {
            shared_->locked = true;
            lk.unlock();
            auto s = shared_;
            shared_->post([s, then = std::move(then)]() mutable { then(Guard(s)); });
            return;
        }
        shared_->waiters.push_back(std::move(then));
    }

private:
    struct Shared {
        explicit Shared(T v) : value(std::move(v)) {}
        void release(const std::shared_ptr<Shared>& self) {
            std::unique_lock lk(mutex);
            if (waiters.empty()) {
                locked = false;
                return;
            }
            auto next = std::move(waiters.front());
            waiters.pop_front();
            lk.unlock();
            post([self, next = std::move(next)]() mutable { next(Guard(self)); });
        }
        T value;
        std::mutex mutex;
        bool locked = false;
        std::deque<std::function<void(Guard)>> waiters;
        std::function<void(std::function<void()>)> post;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace installer_ui::app
