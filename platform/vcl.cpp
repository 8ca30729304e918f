/*
 * Implements message formatting, run-time class names, component ownership and the fallback chain
 * behind Assign. Owner and component point at each other: the constructor enters a component in
 * its owner's list, and the destructor first destroys the component's own children and then leaves
 * that list. Format and ClassName supply the texts of the exceptions raised here.
 */
#include <zevBiometrics/platform/vcl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZEV_HAVE_CXXABI 1
#endif

namespace zev {

namespace {

std::string Demangled(const std::type_info& aType) {
#ifdef ZEV_HAVE_CXXABI
    int status = 0;
    // __cxa_demangle allocates the text with malloc, so it must go back through free, not delete.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && name) {
        return name.get();
    }
    return aType.name();
#else
    // MSVC names read "class zev::TComponent".
    std::string_view name = type.name();
    for (std::string_view prefix : {"class ", "struct "}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
        }
    }
    return std::string(name);
#endif
}

// "zev::(anonymous namespace)::TFoo<zev::TBar>" -> "TFoo<zev::TBar>": only the scopes
// outside template arguments go.
std::string WithoutScopes(const std::string& aName) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < aName.size(); ++i) {
        const char c = aName[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < aName.size() && aName[i + 1] == ':') {
            // The name starts after the last "::" at depth 0. In the example above start goes from
            // 0 to 5 to 28, and the "::" inside the angle brackets is passed over at depth 1.
            start = i + 2;
            ++i;
        }
    }
    return aName.substr(start);
}

}  // namespace

std::string Format(std::string_view aPattern, std::initializer_list<std::string_view> aArgs) {
    std::string result;
    result.reserve(aPattern.size());
    const auto* next = aArgs.begin();
    for (std::size_t i = 0; i < aPattern.size(); ++i) {
        const char c = aPattern[i];
        if (c == '%' && i + 1 < aPattern.size()) {
            const char spec = aPattern[i + 1];
            if (spec == '%') {
                result += '%';
                ++i;
                continue;
            }
            // The argument is appended without being scanned, so a "%s" inside it stays text.
            // Arguments left over at the end are ignored.
            if (spec == 's' && next != aArgs.end()) {
                result += *next++;
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

std::string TObject::ClassName() const {
    // typeid of a polymorphic object gives its dynamic type; during construction or destruction
    // that is the class whose constructor or destructor is running.
    return WithoutScopes(Demangled(typeid(*this)));
}

TComponent::TComponent(TComponent* aOwner) {
    if (aOwner != nullptr) {
        aOwner->InsertComponent(this);
    }
}

TComponent::~TComponent() {
    // Children go while this object's list still exists, as their destructors may call
    // RemoveComponent on it. The members of a descendant are already gone by now.
    DestroyComponents();
    // Null when the owner is deleting this component, because DestroyComponents has already taken
    // it off the list.
    if (FOwner != nullptr) {
        FOwner->RemoveComponent(this);
    }
}

TComponent* TComponent::Components(std::size_t aIndex) const {
    if (aIndex >= FComponents.size()) {
        throw Exception(Format("List index out of bounds (%s)", {std::to_string(aIndex)}));
    }
    return FComponents[aIndex];
}

void TComponent::DestroyComponents() noexcept {
    // Take each one off the list before deleting it, so that a destructor that deletes a
    // sibling finds the list consistent.
    while (!FComponents.empty()) {
        TComponent* component = FComponents.back();
        FComponents.pop_back();
        component->FOwner = nullptr;
        delete component;
    }
}

void TComponent::InsertComponent(TComponent* aComponent) {
    FComponents.push_back(aComponent);
    aComponent->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* aComponent) noexcept {
    const auto found = std::find(FComponents.rbegin(), FComponents.rend(), aComponent);
    if (found != FComponents.rend()) {
        // base() of a reverse iterator points one past its element, so the iterator is advanced
        // once first to erase the element itself.
        FComponents.erase(std::next(found).base());
    }
    aComponent->FOwner = nullptr;
}

void TPersistent::Assign(const TPersistent& aSource) {
    // By default the call goes from the destination to the source's AssignTo and back to the
    // destination's AssignError, so either class can support the pair by overriding its side.
    aSource.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& aDest) const {
    aDest.AssignError(*this);
}

void TPersistent::AssignError(const TPersistent& aSource) const {
    throw EConvertError(Format("Cannot assign a %s to a %s", {aSource.ClassName(), ClassName()}));
}

}  // namespace zev
