// Stand-ins for the application framework's root classes and exceptions.
// Nothing here blocks; none of it is thread-safe (components live on the UI thread).
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zev {

// The general exception: a message and nothing else. Every exception of the library
// derives from it.
class Exception : public std::exception {
public:
    explicit Exception(std::string aMessage) : FMessage(std::move(aMessage)) {}
    ~Exception() override = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }
    [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// The silent abort: ends the current UI event; the application's loop drops it unseen.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    explicit EAbort(std::string aMessage) : Exception(std::move(aMessage)) {}
};

// A text that cannot be converted to the value asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A registry key or value that cannot be opened, read or written.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// Raises the silent abort.
[[noreturn]] inline void Abort() {
    throw EAbort();
}

// Fills a message pattern the way the framework's Format does for texts: each "%s" takes
// the next argument, "%%" is a percent sign; a "%s" without an argument left stays as is.
[[nodiscard]] std::string Format(std::string_view aPattern,
                                 std::initializer_list<std::string_view> aArgs);

// The root of every framework object.
class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;

    // The name of the object's most derived class, without namespaces ("TComponent").
    [[nodiscard]] virtual std::string ClassName() const;
};

// A named component that its owner destroys. A component with an owner must be created
// with new and is deleted by the owner, unless it is deleted first, in which case it leaves
// the owner's list. Owned components are destroyed last-created first.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* aOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    TComponent(TComponent&&) = delete;
    TComponent& operator=(TComponent&&) = delete;

    [[nodiscard]] const std::string& Name() const noexcept { return FName; }
    void SetName(const std::string& aName) { FName = aName; }

    [[nodiscard]] TComponent* Owner() const noexcept { return FOwner; }
    [[nodiscard]] std::size_t ComponentCount() const noexcept { return FComponents.size(); }
    // The owned component at aIndex, in the order they were created; raises Exception with
    // "List index out of bounds (%d)" for an index outside the list.
    [[nodiscard]] TComponent* Components(std::size_t aIndex) const;

    // Destroys every owned component now. A descendant whose owned components use its own
    // members calls this in its destructor, before those members go.
    void DestroyComponents() noexcept;

private:
    void InsertComponent(TComponent* aComponent);
    void RemoveComponent(TComponent* aComponent) noexcept;

    TComponent* FOwner = nullptr;
    std::string FName;
    std::vector<TComponent*> FComponents;
};

// An object whose contents can be copied from another with Assign.
class TPersistent : public TObject {
public:
    // Copies aSource into this object. The default asks aSource to assign itself to this
    // object (AssignTo); a descendant overrides it for the sources it knows and hands every
    // other one to this base.
    virtual void Assign(const TPersistent& aSource);

protected:
    // The default knows no destination and raises EConvertError with
    // "Cannot assign a <source class> to a <destination class>".
    virtual void AssignTo(TPersistent& aDest) const;
    [[noreturn]] void AssignError(const TPersistent& aSource) const;
};

}  // namespace zev
