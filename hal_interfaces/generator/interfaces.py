"""C++ of a package's interfaces: for each, the interface class, the proxy
(BpHw), the stub (BnHw), the passthrough wrapper (Bs) and the registration of
their factories, in the forms every interface of the system shares."""

import hashlib
import re

from table import PRIMITIVES, cxx_namespace, folder_of, nested_owner
from types_writer import TypesWriter

SCALAR_WRITE = {"bool": "Bool", "int32": "Int32", "uint32": "Uint32", "int64": "Int64",
                "uint64": "Uint64"}
# Narrow values travel in a 32-bit word; a word out of their range is refused.
NARROW = {"int8": ("Int32", "int32_t", -128, 127), "uint8": ("Uint32", "uint32_t", 0, 255),
          "int16": ("Int32", "int32_t", -32768, 32767), "uint16": ("Uint32", "uint32_t", 0, 65535)}
BASE = "android.hidl.base@1.0::IBase"
# The package's own names are what its library exports; everything else in
# it is hidden.
EXPORT = '__attribute__((visibility("default")))'

# What the proxy and the wrapper both override of IBase, in the order
# they declare it.
BASE_OVERRIDES = [
    "  ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;",
    "  ::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle& fd, const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;",
    "  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;",
    "  ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;",
    "  ::android::hardware::Return<void> setHALInstrumentation() override;",
    "  ::android::hardware::Return<bool> linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;",
    "  ::android::hardware::Return<void> ping() override;",
    "  ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;",
    "  ::android::hardware::Return<void> notifySyspropsChanged() override;",
    "  ::android::hardware::Return<bool> unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;"
]


class Emitter:
    def __init__(self, table, package):
        self.table, self.package = table, package
        self.types = TypesWriter(table, package)

    # --- types -----------------------------------------------------------

    def resolve(self, iface, t, line):
        """The type with named types expanded to what they carry."""
        if t in PRIMITIVES or t.startswith("vec<") or re.fullmatch(r".+\[\d+\]", t):
            return t, None
        scope, kind, obj = self.table.find(iface.package, t, line)
        if kind == "type":
            return self.resolve_in(scope, obj, line)
        return t, (kind, scope, obj)

    def resolve_in(self, scope, t, line):
        if t in PRIMITIVES or t.startswith("vec<") or re.fullmatch(r".+\[\d+\]", t):
            return t, None
        s2, kind, obj = self.table.find(scope, t, line)
        if kind == "type":
            return self.resolve_in(s2, obj, line)
        return t, (kind, s2, obj)

    def kind(self, iface, t, line):
        base, named = self.resolve(iface, t, line)
        if named and named[0] == "interface":
            return "interface", named[2]
        if base in SCALAR_WRITE or base in NARROW:
            return "scalar", base
        return "buffer", base

    def cxx(self, iface, t, line):
        return TypesWriter(self.table, iface.package).cxx(t, line)

    def param(self, iface, t, n, line):
        k, _ = self.kind(iface, t, line)
        c = self.cxx(iface, t, line)
        if k == "scalar":
            return "%s %s" % (c, n)
        return "const %s& %s" % (c, n)

    def iface_names(self, target):
        ns = cxx_namespace(target.package.name)
        return (ns + "::" + target.name, ns + "::BpHw" + target.name[1:],
                ns + "::BnHw" + target.name[1:], ns + "::Bs" + target.name[1:])

    def cls(self, iface):
        if iface.fq_name == BASE:
            return "::android::hidl::base::V1_0::IBase"
        return cxx_namespace(iface.package.name) + "::" + iface.name

    # --- forms -----------------------------------------------------------

    def form(self, iface, m):
        if m.oneway:
            return "oneway"
        if not m.results:
            return "void"
        if len(m.results) == 1 and self.kind(iface, m.results[0][0], m.line)[0] == "scalar":
            return "scalar"
        return "callback"

    def signature(self, iface, m, with_names=True):
        params = [self.param(iface, t, n, m.line) for t, n in m.args]
        if self.form(iface, m) == "callback":
            params.append("%s_cb _hidl_cb" % m.name)
        return ", ".join(params)

    def return_type(self, iface, m):
        if self.form(iface, m) == "scalar":
            return "::android::hardware::Return<%s>" % self.cxx(iface, m.results[0][0], m.line)
        return "::android::hardware::Return<void>"

    # --- marshalling -----------------------------------------------------

    def write(self, iface, t, v, parcel, line, tag):
        k, detail = self.kind(iface, t, line)
        if k == "scalar" and detail in NARROW:
            word, wtype, _, _ = NARROW[detail]
            return ["if (_hidl_err == ::android::OK) _hidl_err = %s->write%s(static_cast<%s>(%s));"
                    % (parcel, word, wtype, v)]
        if k == "scalar":
            return ["if (_hidl_err == ::android::OK) _hidl_err = %s->write%s(%s);"
                    % (parcel, SCALAR_WRITE[detail], v)]
        if k == "interface":
            return ["{",
                    "  ::android::sp<::android::hardware::IBinder> _hidl_b;",
                    "  if (%s != nullptr) {" % v,
                    "    _hidl_b = ::android::hardware::getOrCreateCachedBinder(%s.get());" % v,
                    "    if (_hidl_b == nullptr && _hidl_err == ::android::OK) _hidl_err = ::android::UNKNOWN_ERROR;",
                    "  }",
                    "  if (_hidl_err == ::android::OK) _hidl_err = %s->writeStrongBinder(_hidl_b);" % parcel,
                    "}"]
        h = "_hidl_%s_h" % tag
        out = ["size_t %s = 0;" % h,
               "if (_hidl_err == ::android::OK) _hidl_err = %s->writeBuffer(&%s, sizeof(%s), &%s);"
               % (parcel, v, v, h)]
        out += ["if (_hidl_err == ::android::OK) {"] + ["  " + s for s in self.embedded(
            iface, detail, v, parcel, h, line, True)] + ["}"]
        return out

    def embedded(self, iface, t, v, parcel, h, line, write):
        body = TypesWriter(self.table, iface.package).body(write, t, v, h, "0", line, 0)
        if not write:
            body = [s.replace("*parcel", parcel) for s in body]
        else:
            body = [s.replace(", parcel,", ", %s," % parcel) for s in body]
        if not write:
            body = [s.replace(", parcel,", ", %s," % parcel) for s in body]
        body = [s.replace("return rc;", "break;").replace("rc = ", "_hidl_err = ")
                 .replace("if (rc != ::android::OK)", "if (_hidl_err != ::android::OK)")
                for s in body]
        return ["do {"] + ["  " + s for s in body] + ["} while (false);"] if body else []

    def read(self, iface, t, n, parcel, line):
        """Declares n and reads it; returns (statements, expression of the value)."""
        k, detail = self.kind(iface, t, line)
        c = self.cxx(iface, t, line)
        if k == "scalar" and detail in NARROW:
            word, wtype, low, high = NARROW[detail]
            return (["%s %s{};" % (c, n),
                     "if (_hidl_err == ::android::OK) {",
                     "  %s _hidl_word = 0;" % wtype,
                     "  _hidl_err = %s.read%s(&_hidl_word);" % (parcel, word),
                     "  if (_hidl_err == ::android::OK && (%s)) _hidl_err = ::android::BAD_VALUE;"
                     % ("_hidl_word < %d || _hidl_word > %d" % (low, high) if low < 0
                        else "_hidl_word > %du" % high),
                     "  %s = static_cast<%s>(_hidl_word);" % (n, c),
                     "}"], n)
        if k == "scalar":
            return (["%s %s{};" % (c, n),
                     "if (_hidl_err == ::android::OK) _hidl_err = %s.read%s(&%s);"
                     % (parcel, SCALAR_WRITE[detail], n)], n)
        if k == "interface":
            i, bp, bn, _ = self.iface_names(detail)
            return (["::android::sp<%s> %s;" % (i, n),
                     "{",
                     "  ::android::sp<::android::hardware::IBinder> _hidl_b;",
                     "  if (_hidl_err == ::android::OK) _hidl_err = %s.readNullableStrongBinder(&_hidl_b);" % parcel,
                     "  if (_hidl_err == ::android::OK) %s = ::android::hardware::fromBinder<%s, %s, %s>(_hidl_b);"
                     % (n, i, bp, bn),
                     "}"], n)
        h = "_hidl_%s_h" % n
        out = ["const %s* %s = nullptr;" % (c, n),
               "size_t %s = 0;" % h,
               "if (_hidl_err == ::android::OK) {",
               "  const void* _hidl_raw = nullptr;",
               "  _hidl_err = %s.readBuffer(sizeof(%s), &%s, &_hidl_raw);" % (parcel, c, h),
               "  if (_hidl_err == ::android::OK) %s = static_cast<const %s*>(_hidl_raw);" % (n, c),
               "}"]
        emb = self.embedded(iface, detail, "(*%s)" % n, parcel, h, line, False)
        if emb:
            out += ["if (_hidl_err == ::android::OK) {"] + ["  " + s for s in emb] + ["}"]
        return out, "*" + n

    def named_in(self, package, t, line):
        """(package, name) of every named type that a type text mentions."""
        m = re.fullmatch(r"vec<(.+)>", t) or re.fullmatch(r"(.+)\[\d+\]", t)
        if m:
            return self.named_in(package, m.group(1), line)
        if t in PRIMITIVES:
            return []
        scope, kind, obj = self.table.find(package, t, line)
        out = [(scope, t.split("::")[-1])]
        if kind == "type":
            out += self.named_in(scope, obj, line)
        return out

    def nested_includes(self, iface):
        """Headers of the other interfaces whose nested types iface uses."""
        texts = [(t, m.line) for m in iface.methods for t, _ in m.args + m.results]
        for name, (t, line) in iface.package.types.items():
            if nested_owner(name) == iface.name:
                texts.append((t, line))
        for struct in self.types.nested_structs(iface.name):
            texts += [(t, line) for t, _, _, line in struct.fields]
        out = set()
        for t, line in texts:
            for scope, name in self.named_in(iface.package, t, line):
                owner = nested_owner(name)
                if owner is not None and (scope, owner) != (iface.package, iface.name):
                    out.add("%s/%s.h" % (folder_of(scope.name), owner))
        return out

    # --- identity --------------------------------------------------------

    def digest(self, iface):
        if iface.package.published or iface.fq_name == BASE:
            return None
        return hashlib.sha256(self.table.canonical(iface).encode("utf-8")).digest()

    def chain(self, iface):
        return self.table.chain(iface)

    def all_methods(self, iface):
        """(declaring interface, method) along the chain, in code order."""
        out = []
        for a in reversed(self.chain(iface)[:-1]):
            out += [(a, m) for m in a.methods]
        return out

    def fatal_tag(self, iface):
        return "%s::%s" % (iface.package.name, iface.name[1:])

    # --- transaction codes -----------------------------------------------

    def code_table(self, iface, parent):
        """The interface's transaction codes by name (its parents' through the
        base of Codes) and every method along its chain with its oneway mark
        and the token its requests carry, for stubs, proxies and tests."""
        base = "" if parent.fq_name == BASE else " : %s::Codes" % self.cls(parent)
        out = ["  struct Codes%s {" % base]
        out += ["    static constexpr uint32_t %s = %d;" % (m.name, m.code) for m in iface.methods]
        methods = self.all_methods(iface)
        out += ["  };",
                "  static constexpr std::array<::android::hardware::details::MethodCode, %d> kMethods = {{"
                % len(methods)]
        out += ["      {%s::Codes::%s, \"%s\", %s, \"%s\"}," % (iface.name, m.name, m.name,
                                                         "true" if m.oneway else "false", a.fq_name)
                for a, m in methods]
        out.append("  }};")
        return out + [""]

    # --- header ----------------------------------------------------------

    def header(self, iface):
        parent = self.table.parent(iface)
        ns_parts = cxx_namespace(iface.package.name).strip(":").split("::")
        name, short = iface.name, iface.name[1:]
        out = ["// Generated by hidlgen.py from the method table: do not edit.",
               "// %s%s." % (iface.fq_name, " (a stand-in of the published interface)"
                             if iface.package.published else ""),
               "#pragma once", "",
               "#include <array>", "#include <functional>", "#include <mutex>", "#include <string>", "#include <vector>", "",
               "#include <android/hidl/base/1.0/BnHwBase.h>",
               "#include <android/hidl/base/1.0/BpHwBase.h>",
               "#include <android/hidl/base/1.0/IBase.h>",
               "#include <android/hidl/manager/1.0/IServiceNotification.h>",
               "#include <hidl/HidlInternal.h>", "#include <hidl/HidlSupport.h>",
               "#include <hidl/Status.h>", "#include <hidl/TaskRunner.h>",
               "#include <hwbinder/Binder.h>", "#include <hwbinder/Parcel.h>"]
        includes = set()
        if parent.fq_name != BASE:
            includes.add("%s/%s.h" % (folder_of(parent.package.name), parent.name))
        for p in [iface.package] + [self.table.packages[n] for n, _ in iface.package.imports]:
            if p.types or p.structs:
                includes.add("%s/types.h" % folder_of(p.name))
        includes |= self.nested_includes(iface)
        out += ["#include <%s>" % i for i in sorted(includes)]
        out.append("")
        forward = set()
        for m in iface.methods:
            for t, _ in m.args + m.results:
                k, d = self.kind(iface, t, m.line)
                if k == "interface" and d is not iface and d.fq_name != BASE:
                    forward.add((cxx_namespace(d.package.name).strip(":"), d.name))
        for ns, n in sorted(forward):
            parts = ns.split("::")
            out.append(" ".join("namespace %s {" % p for p in parts) + " struct %s; " % n
                       + "}" * len(parts))
        out += ["", " ".join("namespace %s {" % p for p in ns_parts), ""]
        pcls = self.cls(parent)
        out += ["struct EXPORT %s : public %s {" % (name, pcls),
                "  static const char* descriptor;", ""]
        out += self.code_table(iface, parent)
        nested = self.types.nested(iface.name)
        if nested:
            out += ["  " + line for line in nested] + [""]
        for m in iface.methods:
            if self.form(iface, m) == "callback":
                out.append("  using %s_cb = std::function<void(%s)>;" % (m.name, ", ".join(
                    self.param(iface, t, n, m.line) for t, n in m.results)))
            out.append("  virtual %s %s(%s) = 0;" % (self.return_type(iface, m), m.name,
                                                    self.signature(iface, m)))
        out += ["",
                "  ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;",
                "  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;",
                "  ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;", ""]
        for a in self.chain(iface):
            out.append("  static ::android::hardware::Return<::android::sp<%s>> castFrom(const ::android::sp<%s>& parent, bool emitError = false);"
                       % (name, self.cls(a) if a is not iface else name))
        out += ["  static ::android::sp<%s> getService(const std::string& serviceName = \"default\", bool getStub = false);" % name,
                "  static ::android::sp<%s> tryGetService(const std::string& serviceName = \"default\", bool getStub = false);" % name,
                "  ::android::status_t registerAsService(const std::string& serviceName = \"default\");",
                "  static bool registerForNotifications(const std::string& serviceName, const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);",
                "};", ""]
        for struct in self.types.nested_structs(iface.name):
            out += self.types.struct_declarations(struct) + [""]
        # proxy
        out += ["class EXPORT BpHw%s : public ::android::hardware::BpInterface<%s>, public ::android::hardware::details::HidlInstrumentor {" % (short, name),
                " public:",
                "  explicit BpHw%s(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);" % short,
                "  bool isRemote() const override { return true; }", ""]
        for m in iface.methods:
            sig = self.signature(iface, m)
            out.append("  static %s _hidl_%s(::android::hardware::IInterface* _hidl_this, ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor%s);"
                       % (self.return_type(iface, m), m.name, (", " + sig) if sig else ""))
        out.append("")
        for a, m in self.all_methods(iface):
            out.append("  %s %s(%s) override;" % (self.return_type(a, m), m.name, self.signature(a, m)))
        out += BASE_OVERRIDES + [
                "", " private:", "  std::mutex _hidl_mMutex;",
                "  std::vector<::android::sp<::android::hardware::hidl_binder_death_recipient>> _hidl_mDeathRecipients;",
                "};", ""]
        # stub
        out += ["class EXPORT BnHw%s : public ::android::hidl::base::V1_0::BnHwBase {" % short,
                " public:",
                "  explicit BnHw%s(const ::android::sp<%s>& _hidl_impl);" % (short, name),
                "  ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) override;", ""]
        for m in iface.methods:
            out.append("  static ::android::status_t _hidl_%s(::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);" % m.name)
        out += [" private:", "  ::android::sp<%s> _hidl_mImpl;" % name, "};", ""]
        # wrapper
        out += ["class EXPORT Bs%s : public %s, public ::android::hardware::details::HidlInstrumentor {" % (short, name),
                " public:",
                "  explicit Bs%s(const ::android::sp<%s>& impl);" % (short, name), ""]
        for a, m in self.all_methods(iface):
            out.append("  %s %s(%s) override;" % (self.return_type(a, m), m.name, self.signature(a, m)))
        out += BASE_OVERRIDES + [
                "  ::android::hardware::Status addOnewayTask(std::function<void()> task);",
                "", " private:",
                "  // Destroyed first: queued tasks hold their own references.",
                "  ::android::hardware::details::TaskRunner mOnewayQueue;",
                "  ::android::sp<%s> mImpl;" % name, "};", ""]
        out.append(" ".join("}" for _ in ns_parts) + "  // namespace " + "::".join(ns_parts))
        return "\n".join(out).replace("EXPORT ", EXPORT + " ") + "\n"

    # --- source ----------------------------------------------------------

    def proxy_static(self, iface, m):
        short = iface.name[1:]
        form = self.form(iface, m)
        sig = self.signature(iface, m)
        out = ["%s BpHw%s::_hidl_%s(::android::hardware::IInterface* _hidl_this, ::android::hardware::details::HidlInstrumentor*%s) {"
               % (self.return_type(iface, m), short, m.name, (", " + sig) if sig else "")]
        if form == "callback":
            out.append("  if (!_hidl_cb) return nullCallback();")
        out += ["  ::android::hardware::details::ScopedTrace _hidl_trace(\"%s\", \"%s\", \"client\");" % (iface.name, m.name),
                "  ::android::hardware::Parcel _hidl_data;",
                "  ::android::hardware::Parcel _hidl_reply;",
                "  ::android::status_t _hidl_err = _hidl_data.writeInterfaceToken(%s::descriptor);" % iface.name]
        for i, (t, n) in enumerate(m.args):
            out += ["  " + s for s in self.write(iface, t, n, "(&_hidl_data)", m.line, "a%d" % i)]
        if any(self.kind(iface, t, m.line)[0] == "interface" for t, _ in m.args):
            out.append("  if (_hidl_err == ::android::OK) ::android::hardware::ProcessState::self()->startThreadPool();")
        out.append("  if (_hidl_err == ::android::OK) _hidl_err = ::android::hardware::IInterface::asBinder(_hidl_this)->transact(%s::Codes::%s, _hidl_data, &_hidl_reply, %s);"
                   % (iface.name, m.name, "::android::hardware::IBinder::FLAG_ONEWAY" if m.oneway else "0"))
        if form == "oneway":
            out += ["  if (_hidl_err != ::android::OK) return ::android::hardware::Status::fromStatusT(_hidl_err);",
                    "  return ::android::hardware::Return<void>();", "}", ""]
            return out
        out += ["  ::android::hardware::Status _hidl_status;",
                "  if (_hidl_err == ::android::OK) _hidl_err = _hidl_status.readFromParcel(_hidl_reply);",
                "  if (_hidl_err != ::android::OK) return ::android::hardware::Status::fromStatusT(_hidl_err);",
                "  if (!_hidl_status.isOk()) return _hidl_status;"]
        values = []
        for i, (t, n) in enumerate(m.results):
            stmts, expr = self.read(iface, t, "_hidl_out_%s" % n, "_hidl_reply", m.line)
            out += ["  " + s for s in stmts]
            values.append(expr)
        out.append("  if (_hidl_err != ::android::OK) return ::android::hardware::Status::fromStatusT(_hidl_err);")
        if form == "callback":
            out += ["  _hidl_cb(%s);" % ", ".join(values), "  return ::android::hardware::Return<void>();"]
        elif form == "scalar":
            out.append("  return %s;" % values[0])
        else:
            out.append("  return ::android::hardware::Return<void>();")
        out += ["}", ""]
        return out

    def stub_static(self, iface, m):
        short = iface.name[1:]
        form = self.form(iface, m)
        out = ["::android::status_t BnHw%s::_hidl_%s(::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb) {"
               % (short, m.name),
               "  if (!_hidl_data.enforceInterface(%s::descriptor)) return ::android::BAD_TYPE;" % iface.name,
               "  ::android::status_t _hidl_err = ::android::OK;"]
        args = []
        for t, n in m.args:
            stmts, expr = self.read(iface, t, "_hidl_in_%s" % n, "_hidl_data", m.line)
            out += ["  " + s for s in stmts]
            args.append(expr)
        out += ["  if (_hidl_err != ::android::OK) return _hidl_err;",
                "  ::android::hardware::details::ScopedTrace _hidl_trace(\"%s\", \"%s\", \"server\");" % (iface.name, m.name),
                "  %s* _hidl_impl = static_cast<%s*>(_hidl_this->getImpl().get());" % (iface.name, iface.name)]
        if form == "oneway":
            out += ["  (void)_hidl_cb;  // no reply is handed on",
                    "  _hidl_impl->%s(%s).assertOk();" % (m.name, ", ".join(args)),
                    "  _hidl_trace.end();",
                    "  ::android::hardware::Status::ok().writeToParcel(_hidl_reply);",
                    "  return ::android::OK;", "}", ""]
            return out
        if form == "callback":
            tag = self.fatal_tag(iface)
            params = ", ".join(self.param(iface, t, "_hidl_out_%s" % n, m.line) for t, n in m.results)
            out += ["  bool _hidl_callbackCalled = false;",
                    "  ::android::hardware::Return<void> _hidl_ret = _hidl_impl->%s(%s[&](%s) {"
                    % (m.name, "".join(a + ", " for a in args), params),
                    "    if (_hidl_callbackCalled) {",
                    "      __android_log_assert(\"_hidl_callbackCalled\", \"%s\", \"%s: _hidl_cb called a second time, but must be called once.\");" % (tag, m.name),
                    "    }",
                    "    _hidl_callbackCalled = true;",
                    "    // Every write is checked: a reply that lacks a result never goes out.",
                    "    _hidl_err = ::android::hardware::Status::ok().writeToParcel(_hidl_reply);"]
            for i, (t, n) in enumerate(m.results):
                out += ["    " + s for s in self.write(iface, t, "_hidl_out_%s" % n, "_hidl_reply", m.line, "r%d" % i)]
            out += ["    _hidl_trace.end();",
                    "    if (_hidl_err == ::android::OK) _hidl_cb(*_hidl_reply);",
                    "  });",
                    "  _hidl_ret.assertOk();",
                    "  if (!_hidl_callbackCalled) {",
                    "    __android_log_assert(\"_hidl_callbackCalled\", \"%s\", \"%s: _hidl_cb not called, but must be called once.\");" % (tag, m.name),
                    "  }",
                    "  return _hidl_err;", "}", ""]
            return out
        if form == "scalar":
            t, n = m.results[0]
            out += ["  %s _hidl_out_%s = _hidl_impl->%s(%s);" % (self.cxx(iface, t, m.line), n, m.name, ", ".join(args)),
                    "  _hidl_err = ::android::hardware::Status::ok().writeToParcel(_hidl_reply);"]
            out += ["  " + s for s in self.write(iface, t, "_hidl_out_%s" % n, "_hidl_reply", m.line, "r0")]
        else:
            out += ["  _hidl_impl->%s(%s).assertOk();" % (m.name, ", ".join(args)),
                    "  _hidl_err = ::android::hardware::Status::ok().writeToParcel(_hidl_reply);"]
        out += ["  _hidl_trace.end();",
                "  if (_hidl_err == ::android::OK) _hidl_cb(*_hidl_reply);",
                "  return _hidl_err;", "}", ""]
        return out

    def wrapper_method(self, iface, a, m):
        """The wrapper of iface forwarding a method declared by a."""
        short = iface.name[1:]
        form = self.form(a, m)
        names = [n for _, n in m.args]
        out = ["%s Bs%s::%s(%s) {" % (self.return_type(a, m), short, m.name, self.signature(a, m))]
        if form == "callback":
            out.append("  if (!_hidl_cb) return nullCallback();")
        trace = "::android::hardware::details::ScopedTrace"
        if form == "oneway":
            out.append("  auto _hidl_trace = std::make_shared<%s>(\"%s\", \"%s\", \"passthrough\");" % (trace, iface.name, m.name))
        else:
            out.append("  %s _hidl_trace(\"%s\", \"%s\", \"passthrough\");" % (trace, iface.name, m.name))
        passed = []
        for t, n in m.args:
            k, d = self.kind(a, t, m.line)
            if k == "interface":
                i, _, _, _ = self.iface_names(d)
                out += ["  ::android::sp<%s> _hidl_wrapped_%s = %s;" % (i, n, n),
                        "  if (%s != nullptr && !%s->isRemote()) {" % (n, n),
                        "    ::android::sp<::android::hidl::base::V1_0::IBase> _hidl_w = ::android::hardware::details::wrapPassthroughInternal(%s);" % n,
                        "    if (_hidl_w == nullptr) return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, \"Cannot wrap passthrough interface.\");",
                        "    _hidl_wrapped_%s = static_cast<%s*>(_hidl_w.get());" % (n, i),
                        "  }"]
                passed.append("_hidl_wrapped_%s" % n)
            else:
                passed.append(n)
        if form == "oneway":
            copies = ", ".join("%s = %s(%s)" % ("_hidl_c_" + n, "", p) if False else "_hidl_c_%s = %s" % (n, p)
                               for (t, n), p in zip(m.args, passed))
            out += ["  ::android::sp<%s> _hidl_impl = mImpl;" % self.cls(iface),
                    "  return addOnewayTask([_hidl_impl, _hidl_trace%s] {" % ("".join(", " + c for c in [copies] if c)),
                    "    _hidl_impl->%s(%s);" % (m.name, ", ".join("_hidl_c_" + n for n in names)),
                    "    _hidl_trace->end();",
                    "  });", "}", ""]
            return out
        if form == "callback":
            params = ", ".join(self.param(a, t, "_hidl_out_%s" % n, m.line) for t, n in m.results)
            results = []
            pre = []
            for t, n in m.results:
                k, d = self.kind(a, t, m.line)
                if k == "interface":
                    i, _, _, _ = self.iface_names(d)
                    pre += ["    ::android::sp<%s> _hidl_w_%s = _hidl_out_%s;" % (i, n, n),
                            "    if (_hidl_out_%s != nullptr && !_hidl_out_%s->isRemote()) {" % (n, n),
                            "      ::android::sp<::android::hidl::base::V1_0::IBase> _hidl_w = ::android::hardware::details::wrapPassthroughInternal(_hidl_out_%s);" % n,
                            "      _hidl_w_%s = static_cast<%s*>(_hidl_w.get());" % (n, i),
                            "      if (_hidl_w == nullptr) _hidl_failure = ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, \"Cannot wrap passthrough interface.\");",
                            "    }"]
                    results.append("_hidl_w_%s" % n)
                else:
                    results.append("_hidl_out_%s" % n)
            out += ["  ::android::hardware::Status _hidl_failure = ::android::hardware::Status::ok();",
                    "  ::android::hardware::Return<void> _hidl_ret = mImpl->%s(%s[&](%s) {" % (m.name, "".join(p + ", " for p in passed), params),
                    "    _hidl_trace.end();"] + pre + [
                    "    _hidl_cb(%s);" % ", ".join(results),
                    "  });",
                    "  if (!_hidl_failure.isOk()) return _hidl_failure;",
                    "  return _hidl_ret;", "}", ""]
            return out
        out += ["  auto _hidl_ret = mImpl->%s(%s);" % (m.name, ", ".join(passed)),
                "  _hidl_trace.end();", "  return _hidl_ret;", "}", ""]
        return out

    def source(self):
        p = self.package
        ns_parts = cxx_namespace(p.name).strip(":").split("::")
        out = ["// Generated by hidlgen.py from the method table: do not edit.",
               "#include <android/log.h>", "", "#include <memory>", "",
               "#include <hidl/HidlTransportSupport.h>", "#include <hidl/ServiceManagement.h>",
               "#include <hidl/Static.h>", "#include <hwbinder/ProcessState.h>"]
        includes = set()
        for iface in p.interfaces.values():
            includes.add("%s/%s.h" % (folder_of(p.name), iface.name))
            for a, m in self.all_methods(iface):
                for t, _ in m.args + m.results:
                    k, d = self.kind(a, t, m.line)
                    if k == "interface":
                        includes.add("%s/%s.h" % (folder_of(d.package.name), d.name))
        out += ["#include <%s>" % i for i in sorted(includes)]
        out += ["", " ".join("namespace %s {" % x for x in ns_parts), "",
                "namespace {",
                "::android::hardware::Status nullCallback() {",
                "  return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_ILLEGAL_ARGUMENT, \"Null synchronous callback passed.\");",
                "}",
                "template <typename Cb, typename Call>",
                "::android::hardware::Return<void> passCallback(const char* iface, const char* method, const Cb& cb, Call call) {",
                "  if (!cb) return nullCallback();",
                "  ::android::hardware::details::ScopedTrace trace(iface, method, \"passthrough\");",
                "  return call([&](const auto&... results) {",
                "    trace.end();",
                "    cb(results...);",
                "  });",
                "}",
                "}  // namespace", ""]
        for name in p.order:
            for struct in self.types.nested_structs(name):
                out += self.types.struct_functions(struct)
            out += self.interface_source(p.interfaces[name])
        out.append(" ".join("}" for _ in ns_parts) + "  // namespace " + "::".join(ns_parts))
        return "\n".join(out) + "\n"

    def interface_source(self, iface):
        name, short = iface.name, iface.name[1:]
        chain = self.chain(iface)
        pkg_ver = iface.package.name
        out = ["// --- %s ---" % iface.fq_name, "",
               "const char* %s::descriptor = \"%s\";" % (name, iface.fq_name), "",
               "::android::hardware::Return<void> %s::interfaceChain(interfaceChain_cb _hidl_cb) {" % name,
               "  if (!_hidl_cb) return nullCallback();",
               "  _hidl_cb(::android::hardware::hidl_vec<::android::hardware::hidl_string>{%s});"
               % ", ".join("\"%s\"" % a.fq_name for a in chain),
               "  return ::android::hardware::Return<void>();", "}", "",
               "::android::hardware::Return<void> %s::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {" % name,
               "  if (!_hidl_cb) return nullCallback();",
               "  _hidl_cb(descriptor);",
               "  return ::android::hardware::Return<void>();", "}", "",
               "::android::hardware::Return<void> %s::getHashChain(getHashChain_cb _hidl_cb) {" % name,
               "  if (!_hidl_cb) return nullCallback();",
               "  ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> _hidl_chain;",
               "  _hidl_chain.resize(%d);" % len(chain)]
        for i, a in enumerate(chain):
            d = self.digest(a)
            if d is None:
                out.append("  _hidl_chain[%d] = ::android::hidl::base::V1_0::standInDigest(\"%s\");" % (i, a.fq_name))
            else:
                out.append("  { static const uint8_t d[32] = {%s}; _hidl_chain[%d] = ::android::hardware::hidl_array<uint8_t, 32>(d); }"
                           % (", ".join(str(b) for b in d), i))
        out += ["  _hidl_cb(_hidl_chain);", "  return ::android::hardware::Return<void>();", "}", ""]
        for a in chain:
            if a is iface:
                out += ["::android::hardware::Return<::android::sp<%s>> %s::castFrom(const ::android::sp<%s>& parent, bool) {" % (name, name, name),
                        "  return parent;", "}", ""]
            else:
                out += ["::android::hardware::Return<::android::sp<%s>> %s::castFrom(const ::android::sp<%s>& parent, bool emitError) {" % (name, name, self.cls(a)),
                        "  return ::android::hardware::details::castInterface<%s, %s, BpHw%s>(parent, descriptor, emitError);" % (name, self.cls(a), short),
                        "}", ""]
        out += ["namespace {",
                "::android::sp<%s> getServiceInternal_%s(const std::string& serviceName, bool retry, bool getStub) {" % (name, short),
                "  ::android::sp<::android::hidl::base::V1_0::IBase> base = ::android::hardware::details::getRawServiceInternal(%s::descriptor, serviceName, retry, getStub);" % name,
                "  if (base == nullptr) return nullptr;",
                "  if (base->isRemote()) return new BpHw%s(::android::hardware::getOrCreateCachedBinder(base.get()));" % short,
                "  ::android::hardware::Return<::android::sp<%s>> cast = %s::castFrom(base, false);" % (name, name),
                "  cast.assertOk();",
                "  return cast;", "}", "}  // namespace", "",
                "::android::sp<%s> %s::getService(const std::string& serviceName, bool getStub) {" % (name, name),
                "  return getServiceInternal_%s(serviceName, true, getStub);" % short, "}", "",
                "::android::sp<%s> %s::tryGetService(const std::string& serviceName, bool getStub) {" % (name, name),
                "  return getServiceInternal_%s(serviceName, false, getStub);" % short, "}", "",
                "::android::status_t %s::registerAsService(const std::string& serviceName) {" % name,
                "  return ::android::hardware::details::registerAsServiceInternal(this, serviceName);", "}", "",
                "bool %s::registerForNotifications(const std::string& serviceName, const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {" % name,
                "  auto manager = ::android::hardware::defaultServiceManager();",
                "  if (manager == nullptr) return false;",
                "  return manager->registerForNotifications(descriptor, serviceName, notification).withDefault(false);",
                "}", ""]
        # proxy
        out += ["BpHw%s::BpHw%s(const ::android::sp<::android::hardware::IBinder>& _hidl_impl)" % (short, short),
                "    : BpInterface<%s>(_hidl_impl), HidlInstrumentor(\"%s\", \"%s\") {}" % (name, pkg_ver, name), ""]
        for m in iface.methods:
            out += self.proxy_static(iface, m)
        for a, m in self.all_methods(iface):
            args = ", ".join(["this", "this"] + [n for _, n in m.args] + (["_hidl_cb"] if self.form(a, m) == "callback" else []))
            _, bp, _, _ = self.iface_names(a)
            out += ["%s BpHw%s::%s(%s) {" % (self.return_type(a, m), short, m.name, self.signature(a, m)),
                    "  return %s::_hidl_%s(%s);" % (bp, m.name, args), "}", ""]
        base = "::android::hidl::base::V1_0::BpHwBase"
        for op, sig, call in [("interfaceChain", "interfaceChain_cb _hidl_cb", "_hidl_cb"),
                              ("interfaceDescriptor", "interfaceDescriptor_cb _hidl_cb", "_hidl_cb"),
                              ("getHashChain", "getHashChain_cb _hidl_cb", "_hidl_cb"),
                              ("getDebugInfo", "getDebugInfo_cb _hidl_cb", "_hidl_cb"),
                              ("ping", "", ""), ("setHALInstrumentation", "", ""),
                              ("notifySyspropsChanged", "", "")]:
            out += ["::android::hardware::Return<void> BpHw%s::%s(%s) {" % (short, op, sig),
                    "  return %s::_hidl_%s(this, this%s);" % (base, op, (", " + call) if call else ""), "}", ""]
        out += ["::android::hardware::Return<void> BpHw%s::debug(const ::android::hardware::hidl_handle& fd, const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) {" % short,
                "  return %s::_hidl_debug(this, this, fd, options);" % base, "}", "",
                "::android::hardware::Return<bool> BpHw%s::linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {" % short,
                "  ::android::hardware::ProcessState::self()->startThreadPool();",
                "  ::android::sp<::android::hardware::hidl_binder_death_recipient> binderRecipient = new ::android::hardware::hidl_binder_death_recipient(recipient, cookie, this);",
                "  std::lock_guard<std::mutex> lock(_hidl_mMutex);",
                "  if (remote()->linkToDeath(binderRecipient, nullptr, 0) != ::android::OK) return false;",
                "  _hidl_mDeathRecipients.push_back(binderRecipient);",
                "  return true;", "}", "",
                "::android::hardware::Return<bool> BpHw%s::unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {" % short,
                "  std::lock_guard<std::mutex> lock(_hidl_mMutex);",
                "  for (auto it = _hidl_mDeathRecipients.rbegin(); it != _hidl_mDeathRecipients.rend(); ++it) {",
                "    if ((*it)->getRecipient() == recipient) {",
                "      ::android::status_t rc = remote()->unlinkToDeath(*it);",
                "      _hidl_mDeathRecipients.erase(std::next(it).base());",
                "      return rc == ::android::OK;", "    }", "  }",
                "  return false;", "}", ""]
        # stub
        out += ["BnHw%s::BnHw%s(const ::android::sp<%s>& _hidl_impl)" % (short, short, name),
                "    : BnHwBase(_hidl_impl, \"%s\", \"%s\"), _hidl_mImpl(_hidl_impl) {}" % (pkg_ver, name), ""]
        for m in iface.methods:
            out += self.stub_static(iface, m)
        out += ["::android::status_t BnHw%s::onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {" % short,
                "  ::android::status_t _hidl_err = ::android::OK;",
                "  switch (_hidl_code) {"]
        for a, m in self.all_methods(iface):
            _, _, bn, _ = self.iface_names(a)
            out += ["    case %s::Codes::%s:" % (name, m.name),
                    "      if (bool(_hidl_flags & ::android::hardware::IBinder::FLAG_ONEWAY) != %s) return ::android::UNKNOWN_ERROR;" % ("true" if m.oneway else "false"),
                    "      _hidl_err = %s::_hidl_%s(this, _hidl_data, _hidl_reply, _hidl_cb);" % (bn, m.name),
                    "      break;"]
        out += ["    default:",
                "      return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);",
                "  }",
                "  if (_hidl_err == ::android::UNEXPECTED_NULL) {",
                "    _hidl_err = ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_NULL_POINTER).writeToParcel(_hidl_reply);",
                "  }",
                "  return _hidl_err;", "}", ""]
        # wrapper
        out += ["Bs%s::Bs%s(const ::android::sp<%s>& impl) : HidlInstrumentor(\"%s\", \"%s\"), mImpl(impl) {" % (short, short, name, pkg_ver, name),
                "  mOnewayQueue.start(3000);", "}", ""]
        for a, m in self.all_methods(iface):
            out += self.wrapper_method(iface, a, m)
        for op, cb in [("interfaceChain", "interfaceChain_cb"), ("interfaceDescriptor", "interfaceDescriptor_cb"),
                       ("getHashChain", "getHashChain_cb"), ("getDebugInfo", "getDebugInfo_cb")]:
            out += ["::android::hardware::Return<void> Bs%s::%s(%s _hidl_cb) {" % (short, op, cb),
                    "  return passCallback(\"%s\", \"%s\", _hidl_cb, [&](auto cb) { return mImpl->%s(cb); });" % (name, op, op),
                    "}", ""]
        out += ["::android::hardware::Return<void> Bs%s::debug(const ::android::hardware::hidl_handle& fd, const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) {" % short,
                "  ::android::hardware::details::ScopedTrace trace(\"%s\", \"debug\", \"passthrough\");" % name,
                "  return mImpl->debug(fd, options);", "}", "",
                "::android::hardware::Return<void> Bs%s::setHALInstrumentation() {" % short,
                "  configureInstrumentation(true);",
                "  return ::android::hardware::Return<void>();", "}", "",
                "::android::hardware::Return<bool> Bs%s::linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {" % short,
                "  ::android::hardware::details::ScopedTrace trace(\"%s\", \"linkToDeath\", \"passthrough\");" % name,
                "  return mImpl->linkToDeath(recipient, cookie);", "}", "",
                "::android::hardware::Return<bool> Bs%s::unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {" % short,
                "  ::android::hardware::details::ScopedTrace trace(\"%s\", \"unlinkToDeath\", \"passthrough\");" % name,
                "  return mImpl->unlinkToDeath(recipient);", "}", "",
                "::android::hardware::Return<void> Bs%s::ping() {" % short,
                "  ::android::hardware::details::ScopedTrace trace(\"%s\", \"ping\", \"passthrough\");" % name,
                "  return mImpl->ping();", "}", "",
                "::android::hardware::Return<void> Bs%s::notifySyspropsChanged() {" % short,
                "  auto trace = std::make_shared<::android::hardware::details::ScopedTrace>(\"%s\", \"notifySyspropsChanged\", \"passthrough\");" % name,
                "  ::android::sp<%s> impl = mImpl;" % name,
                "  return addOnewayTask([impl, trace] {",
                "    impl->notifySyspropsChanged();",
                "    trace->end();", "  });", "}", "",
                "::android::hardware::Status Bs%s::addOnewayTask(std::function<void()> task) {" % short,
                "  if (!mOnewayQueue.push(task)) {",
                "    return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, \"Passthrough oneway function queue exceeds maximum size.\");",
                "  }",
                "  return ::android::hardware::Status::ok();", "}", ""]
        # registration
        out += ["namespace {",
                "// static_constructor and static_destructor of the interface: its two",
                "// factories, set at load and removed at unload.",
                "struct Register%s {" % short,
                "  Register%s() {" % short,
                "    ::android::hardware::details::getBnConstructorMap().set(%s::descriptor, [](void* impl) -> ::android::sp<::android::hardware::IBinder> {" % name,
                "      return new BnHw%s(static_cast<%s*>(impl));" % (short, name), "    });",
                "    ::android::hardware::details::getBsConstructorMap().set(%s::descriptor, [](void* impl) -> ::android::sp<::android::hidl::base::V1_0::IBase> {" % name,
                "      return new Bs%s(static_cast<%s*>(impl));" % (short, name), "    });", "  }",
                "  ~Register%s() {" % short,
                "    ::android::hardware::details::getBnConstructorMap().erase(%s::descriptor);" % name,
                "    ::android::hardware::details::getBsConstructorMap().erase(%s::descriptor);" % name,
                "  }",
                "} g_register_%s;" % short, "}  // namespace", ""]
        return out


def unmodelled(table, package):
    """A header of server-side classes, one per interface of the package with
    methods, that answer every method of the chain as a server that does not
    model it: each call is handed to Sim::log with its arguments formatted by
    Sim::format, and results come from Sim::unmodelled<T>(). A simulator
    derives from them and overrides what it models."""
    e = Emitter(table, package)
    ns_parts = cxx_namespace(package.name).strip(":").split("::")
    out = ["// Generated by hidlgen.py from the method table: do not edit.",
           "// Servers of %s that answer every method as unmodelled." % package.name,
           "#pragma once", "", "#include <string>", "#include <vector>", "",
           "#include <hidl/Status.h>"]
    includes = set()
    for n in package.order:
        includes.add("%s/%s.h" % (folder_of(package.name), n))
        for a, m in e.all_methods(package.interfaces[n]):
            for t, _ in m.args + m.results:
                k, d = e.kind(a, t, m.line)
                if k == "interface":
                    includes.add("%s/%s.h" % (folder_of(d.package.name), d.name))
    out += ["#include <%s>" % i for i in sorted(includes)]
    out += ["", " ".join("namespace %s {" % x for x in ["halsim"] + ns_parts), ""]
    for n in package.order:
        iface = package.interfaces[n]
        methods = e.all_methods(iface)
        if not methods:
            continue
        cls = e.cls(iface)
        out += ["template <typename Sim>",
                "class Unmodelled%s : public %s {" % (n[1:], cls),
                " public:"]
        for a, m in methods:
            form = e.form(a, m)
            log = "    Sim::log(\"%s\", \"%s\", {%s});" % (
                n, m.name, ", ".join("Sim::format(%s)" % name for _, name in m.args))
            out.append("  %s %s(%s) override {" % (e.return_type(a, m), m.name, e.signature(a, m)))
            out.append(log)
            if form == "scalar":
                out.append("    return Sim::template unmodelled<%s>();" % e.cxx(a, m.results[0][0], m.line))
            else:
                if form == "callback":
                    out.append("    if (_hidl_cb) _hidl_cb(%s);" % ", ".join(
                        "Sim::template unmodelled<%s>()" % e.cxx(a, t, m.line) for t, _ in m.results))
                out.append("    return ::android::hardware::Void();")
            out.append("  }")
        out += ["};", ""]
    out.append(" ".join("}" for _ in ["halsim"] + ns_parts) + "  // namespace halsim::"
               + "::".join(ns_parts))
    return "\n".join(out) + "\n"
