// The one error hierarchy. className() is the name users see in message boxes.
#pragma once

#include <stdexcept>
#include <string>

namespace kondral {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    virtual const char* className() const noexcept { return "Exception"; }
    std::string message() const { return what(); }
};

#define KONDRAL_EXCEPTION(Name, Base)                                        \
    class Name : public Base {                                               \
    public:                                                                  \
        using Base::Base;                                                    \
        const char* className() const noexcept override { return #Name; }   \
    }

KONDRAL_EXCEPTION(ESocketException, Exception);
KONDRAL_EXCEPTION(FtpException, Exception);
KONDRAL_EXCEPTION(EFOpenError, Exception);
KONDRAL_EXCEPTION(EFCreateError, Exception);
KONDRAL_EXCEPTION(EZlibError, Exception);
KONDRAL_EXCEPTION(ECompressionError, EZlibError);
KONDRAL_EXCEPTION(EDecompressionError, EZlibError);
KONDRAL_EXCEPTION(EBZip2Error, Exception);
KONDRAL_EXCEPTION(EBZCompressionError, EBZip2Error);
KONDRAL_EXCEPTION(EBZDecompressionError, EBZip2Error);

#undef KONDRAL_EXCEPTION

class EHttpException : public Exception {
public:
    EHttpException(const std::string& message, int code) : Exception(message), code_(code) {}
    const char* className() const noexcept override { return "EHttpException"; }
    int errorCode() const noexcept { return code_; }

private:
    int code_;
};

// The text a failure box shows after its fixed sentence: type name, CR LF, message.
// Anything that is not one of ours shows as the general type.
inline std::string describeError(const std::exception& e) {
    const auto* ours = dynamic_cast<const Exception*>(&e);
    return std::string(ours ? ours->className() : "Exception") + "\r\n" + e.what();
}

}  // namespace kondral
