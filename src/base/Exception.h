// The one error hierarchy. className() is the name users see in message boxes.
#pragma once

#include <stdexcept>
#include <string>

namespace kondral {

// Each subclass overrides className() with its own name, so describeError can show the concrete
// type while what() carries the message.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    virtual const char* className() const noexcept { return "Exception"; }
    // This returns a copy of what().
    std::string message() const { return what(); }
};

// The subclasses only change className(); using-declarations inherit the string constructor.
class ESocketException : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "ESocketException"; }
};

class FtpException : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "FtpException"; }
};

class EFOpenError : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EFOpenError"; }
};

class EFCreateError : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EFCreateError"; }
};

class EZlibError : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EZlibError"; }
};

// Deriving from EZlibError lets one handler catch both compression and decompression failures.
class ECompressionError : public EZlibError {
  public:
    using EZlibError::EZlibError;
    const char* className() const noexcept override { return "ECompressionError"; }
};

class EDecompressionError : public EZlibError {
  public:
    using EZlibError::EZlibError;
    const char* className() const noexcept override { return "EDecompressionError"; }
};

class EBZip2Error : public Exception {
  public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EBZip2Error"; }
};

class EBZCompressionError : public EBZip2Error {
  public:
    using EBZip2Error::EBZip2Error;
    const char* className() const noexcept override { return "EBZCompressionError"; }
};

class EBZDecompressionError : public EBZip2Error {
  public:
    using EBZip2Error::EBZip2Error;
    const char* className() const noexcept override { return "EBZDecompressionError"; }
};

class EHttpException : public Exception {
  public:
    // Besides the message, this carries a numeric code that errorCode() returns.
    EHttpException(const std::string& message, int code) : Exception(message), code_(code) {}
    const char* className() const noexcept override { return "EHttpException"; }
    int errorCode() const noexcept { return code_; }

  private:
    int code_;
};

// The text a failure box shows after its fixed sentence: type name, CR LF, message.
// Anything that is not one of ours shows as the general type.
inline std::string describeError(const std::exception& e) {
    // The pointer form of dynamic_cast yields null for standard exceptions. For example,
    // std::bad_alloc shows as "Exception", CR LF, then its what() text.
    const auto* ours = dynamic_cast<const Exception*>(&e);
    return std::string(ours ? ours->className() : "Exception") + "\r\n" + e.what();
}

}  // namespace kondral
