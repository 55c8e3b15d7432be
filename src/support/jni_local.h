// Scope that deletes a JNI local reference made by a direct JNI call.
#pragma once

#include <jni.h>

#include <utility>

namespace twk {

class LocalObj {
  public:
    LocalObj(JNIEnv *env, jobject obj) noexcept : env_(env), obj_(obj) {}
    ~LocalObj() {
        if (obj_) env_->DeleteLocalRef(obj_);
    }
    LocalObj(const LocalObj &) = delete;
    LocalObj &operator=(const LocalObj &) = delete;
    jobject get() const noexcept { return obj_; }
    template <class T>
    T as() const noexcept { return static_cast<T>(obj_); }
    jobject release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    JNIEnv *env_;
    jobject obj_;
};

}  // namespace twk
