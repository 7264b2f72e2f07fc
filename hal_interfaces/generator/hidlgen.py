#!/usr/bin/env python3
"""The HIDL interface generator's front end: it reads the method table,
checks it, and prints each interface's rows in one canonical form, whose
SHA-256 is the interface's digest.

  hidlgen.py check TABLE
  hidlgen.py canonical TABLE PACKAGE@VERSION::INTERFACE
  hidlgen.py digest TABLE PACKAGE@VERSION::INTERFACE
  hidlgen.py types TABLE PACKAGE@VERSION OUTDIR
  hidlgen.py interfaces TABLE PACKAGE@VERSION OUTDIR
  hidlgen.py unmodelled TABLE PACKAGE@VERSION OUTDIR

"types" writes the package's types.h and types.cpp under OUTDIR, in the
folder its name gives (android/hardware/wifi/supplicant/1.0/), touching a
file only when its text changes; "interfaces" writes there one header per
interface (I<Name>.h: interface class, proxy, stub, wrapper) and
interfaces.cpp; "unmodelled" writes there unmodelled.h, test support: servers
that answer every method of the package's interfaces as unmodelled.

A table that fails a check is refused with "TABLE:LINE: message" on standard
error and exit status 1. Standard library only, and deterministic.
"""

import hashlib
import re
import sys

PRIMITIVES = {
    "bool": (1, 1), "int8": (1, 1), "uint8": (1, 1), "int16": (2, 2), "uint16": (2, 2),
    "int32": (4, 4), "uint32": (4, 4), "int64": (8, 8), "uint64": (8, 8),
    "string": (16, 8),
}
VECTOR = (16, 8)
NAME = r"[A-Za-z_][A-Za-z0-9_]*"
# A type may be nested in an interface of its package: INTERFACE.NAME.
TYPE_NAME = NAME + r"(?:\." + NAME + r")?"
PACKAGE = r"[a-z][a-z0-9_.]*@[0-9]+\.[0-9]+"


class TableError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line


class Package:
    def __init__(self, name, published, line):
        self.name = name
        self.published = published
        self.line = line
        self.imports = []
        self.types = {}       # name -> type text
        self.structs = {}     # name -> Struct
        self.interfaces = {}  # name -> Interface
        self.order = []       # interface names in table order


class Struct:
    def __init__(self, package, name, size, align, line):
        self.package, self.name, self.size, self.align, self.line = package, name, size, align, line
        self.fields = []      # (type, name, offset, line)


class Interface:
    def __init__(self, package, name, parent, stand_in, line):
        self.package, self.name, self.parent, self.stand_in, self.line = (
            package, name, parent, stand_in, line)
        self.methods = []     # Method

    @property
    def fq_name(self):
        return self.package.name + "::" + self.name


class Method:
    def __init__(self, code, name, oneway, args, results, line):
        self.code, self.name, self.oneway, self.args, self.results, self.line = (
            code, name, oneway, args, results, line)


def split_params(text, line):
    text = text.strip()
    if not text:
        return []
    params, depth, current = [], 0, ""
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        if c == "," and depth == 0:
            params.append(current)
            current = ""
        else:
            current += c
    params.append(current)
    out = []
    for p in params:
        parts = p.split()
        if len(parts) != 2 or not re.fullmatch(NAME, parts[1]):
            raise TableError(line, "a parameter is TYPE NAME: '%s'" % p.strip())
        out.append((parts[0], parts[1]))
    return out


METHOD_ROW = re.compile(
    r"(\d+)\s+(" + NAME + r")(\s+oneway)?\s*\(([^)]*)\)\s*(?:->\s*\(([^)]*)\))?\s*$")


def parse(lines):
    packages, package, struct, interface = [], None, None, None
    for number, raw in enumerate(lines, 1):
        text = raw.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        indented = text[0].isspace()
        words = text.split()
        if not indented:
            struct = interface = None
            if words[0] == "package":
                if len(words) not in (2, 3) or not re.fullmatch(PACKAGE, words[1]) or (
                        len(words) == 3 and words[2] != "published"):
                    raise TableError(number, "package NAME@VERSION [published]")
                if any(p.name == words[1] for p in packages):
                    raise TableError(number, "package %s is described twice" % words[1])
                package = Package(words[1], len(words) == 3, number)
                packages.append(package)
                continue
            if package is None:
                raise TableError(number, "a row before the first package")
            if words[0] == "import" and len(words) == 2:
                package.imports.append((words[1], number))
            elif words[0] == "type" and len(words) == 3:
                if not re.fullmatch(TYPE_NAME, words[1]):
                    raise TableError(number, "type NAME TYPE: '%s'" % words[1])
                declare(package, words[1], number)
                package.types[words[1]] = (words[2], number)
            elif words[0] == "struct":
                m = re.fullmatch(r"struct (" + TYPE_NAME + r") size (\d+) align (\d+)", " ".join(words))
                if not m:
                    raise TableError(number, "struct NAME size N align A")
                declare(package, m.group(1), number)
                struct = Struct(package, m.group(1), int(m.group(2)), int(m.group(3)), number)
                package.structs[struct.name] = struct
            elif words[0] == "interface":
                m = re.fullmatch(r"interface (" + NAME + r")(?: : (\S+))?( stand-in)?",
                                 " ".join(words))
                if not m:
                    raise TableError(number, "interface NAME [: PARENT] [stand-in]")
                declare(package, m.group(1), number)
                interface = Interface(package, m.group(1), m.group(2), bool(m.group(3)), number)
                package.interfaces[interface.name] = interface
                package.order.append(interface.name)
            else:
                raise TableError(number, "unknown row: %s" % words[0])
            continue
        if struct is not None:
            if len(words) != 4 or words[0] != "field" or not words[3].isdigit():
                raise TableError(number, "field TYPE NAME OFFSET")
            struct.fields.append((words[1], words[2], int(words[3]), number))
        elif interface is not None:
            if interface.stand_in:
                raise TableError(number, "a stand-in interface has no methods")
            m = METHOD_ROW.fullmatch(text.strip())
            if not m:
                raise TableError(number, "CODE NAME [oneway] (ARGS) [-> (RESULTS)]")
            oneway = bool(m.group(3))
            results = split_params(m.group(5) or "", number)
            if oneway and m.group(5) is not None:
                raise TableError(number, "a oneway method has no results")
            interface.methods.append(Method(int(m.group(1)), m.group(2), oneway,
                                            split_params(m.group(4), number), results, number))
        else:
            raise TableError(number, "an indented row outside a struct or an interface")
    return packages


def declare(package, name, line):
    if name in package.types or name in package.structs or name in package.interfaces:
        raise TableError(line, "%s is declared twice in %s" % (name, package.name))


class Table:
    def __init__(self, packages):
        self.packages = {p.name: p for p in packages}
        self.ordered = packages

    def find(self, package, name, line):
        """The (package, kind, object) a type name means in a package."""
        if "::" in name:
            pkg_name, bare = name.split("::", 1)
            if pkg_name not in self.packages:
                raise TableError(line, "unknown package %s" % pkg_name)
            scopes = [self.packages[pkg_name]]
        else:
            bare = name
            scopes = [package] + [self.packages[i] for i, _ in package.imports if i in self.packages]
        for scope in scopes:
            if bare in scope.types:
                return scope, "type", scope.types[bare][0]
            if bare in scope.structs:
                return scope, "struct", scope.structs[bare]
            if bare in scope.interfaces:
                return scope, "interface", scope.interfaces[bare]
        raise TableError(line, "unknown type %s" % name)

    def layout(self, package, type_text, line, seen=()):
        """Size and alignment of a type as it sits in a parcel buffer."""
        if type_text in PRIMITIVES:
            return PRIMITIVES[type_text]
        m = re.fullmatch(r"vec<(.+)>", type_text)
        if m:
            self.layout(package, m.group(1), line, seen)
            return VECTOR
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            if int(m.group(2)) == 0:
                raise TableError(line, "an array of no elements: %s" % type_text)
            size, align = self.layout(package, m.group(1), line, seen)
            return size * int(m.group(2)), align
        scope, kind, obj = self.find(package, type_text, line)
        if kind == "type":
            if (scope.name, type_text) in seen:
                raise TableError(line, "type %s names itself" % type_text)
            return self.layout(scope, obj, line, seen + ((scope.name, type_text),))
        if kind == "struct":
            return obj.size, obj.align
        return 8, 8  # an interface: a binder object, not buffer data

    def canonical_type(self, package, type_text, line):
        if type_text in PRIMITIVES:
            return type_text
        m = re.fullmatch(r"vec<(.+)>", type_text)
        if m:
            return "vec<%s>" % self.canonical_type(package, m.group(1), line)
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            return "%s[%s]" % (self.canonical_type(package, m.group(1), line), m.group(2))
        scope, kind, obj = self.find(package, type_text, line)
        bare = type_text.split("::")[-1]
        return scope.name + "::" + bare

    def parent(self, interface):
        if interface.parent is None:
            return None
        scope, kind, obj = self.find(interface.package, interface.parent, interface.line)
        if kind != "interface":
            raise TableError(interface.line, "the parent %s is not an interface" % interface.parent)
        return obj

    def chain(self, interface):
        out, seen = [], set()
        while interface is not None:
            if interface.fq_name in seen:
                raise TableError(interface.line, "the chain of %s loops" % out[0].fq_name)
            seen.add(interface.fq_name)
            out.append(interface)
            interface = self.parent(interface)
        return out

    def check(self):
        for package in self.ordered:
            for name, line in package.imports:
                if name not in self.packages:
                    raise TableError(line, "unknown package %s" % name)
            for name, (type_text, line) in package.types.items():
                self.check_owner(package, name, line)
                self.layout(package, type_text, line, ((package.name, name),))
            for struct in package.structs.values():
                self.check_owner(package, struct.name, struct.line)
                self.check_struct(struct)
            for name in package.order:
                self.check_interface(package.interfaces[name])

    def check_owner(self, package, name, line):
        owner = nested_owner(name)
        if owner is not None and owner not in package.interfaces:
            raise TableError(line, "%s is nested in %s, which is not an interface of %s"
                             % (name, owner, package.name))

    def check_struct(self, struct):
        offset, align = 0, 1
        for type_text, name, declared, line in struct.fields:
            size, field_align = self.layout(struct.package, type_text, line)
            offset = (offset + field_align - 1) // field_align * field_align
            if declared != offset:
                raise TableError(line, "%s.%s sits at %d, not %d" % (struct.name, name, offset, declared))
            offset += size
            align = max(align, field_align)
        size = (offset + align - 1) // align * align
        if (size, align) != (struct.size, struct.align):
            raise TableError(struct.line, "struct %s is %d bytes aligned to %d, not %d aligned to %d"
                             % (struct.name, size, align, struct.size, struct.align))

    def check_interface(self, interface):
        chain = self.chain(interface)
        root = chain[-1]
        if root.fq_name != "android.hidl.base@1.0::IBase":
            raise TableError(interface.line, "the chain of %s does not end at IBase" % interface.fq_name)
        inherited = sum(len(a.methods) for a in chain[1:])
        for a in chain[1:]:
            if a.stand_in and interface.methods and a is not root:
                raise TableError(interface.line, "%s extends the stand-in %s, whose methods are not known"
                                 % (interface.fq_name, a.fq_name))
        names = {m.name for a in chain[1:] for m in a.methods}
        for expected, method in enumerate(interface.methods, inherited + 1):
            if method.code != expected:
                raise TableError(method.line, "%s: code %d where %d comes next along the chain"
                                 % (method.name, method.code, expected))
            if method.name in names:
                raise TableError(method.line, "%s is declared twice along the chain" % method.name)
            names.add(method.name)
            for type_text, _ in method.args + method.results:
                self.layout(interface.package, type_text, method.line)

    def canonical(self, interface):
        """The interface's rows in one form: names resolved to their packages."""
        parent = self.parent(interface)
        lines = ["interface %s%s%s" % (interface.fq_name,
                                        " : " + parent.fq_name if parent else "",
                                        " stand-in" if interface.stand_in else "")]
        for m in interface.methods:
            def params(ps):
                return ", ".join("%s %s" % (self.canonical_type(interface.package, t, m.line), n)
                                 for t, n in ps)
            row = "  %d %s%s (%s)" % (m.code, m.name, " oneway" if m.oneway else "", params(m.args))
            if not m.oneway:
                row += " -> (%s)" % params(m.results)
            lines.append(row)
        return "\n".join(lines) + "\n"

    def interface(self, fq_name):
        pkg, _, name = fq_name.partition("::")
        if pkg not in self.packages or name not in self.packages[pkg].interfaces:
            raise KeyError(fq_name)
        return self.packages[pkg].interfaces[name]


CXX_PRIMITIVES = {
    "bool": "bool", "int8": "int8_t", "uint8": "uint8_t", "int16": "int16_t",
    "uint16": "uint16_t", "int32": "int32_t", "uint32": "uint32_t", "int64": "int64_t",
    "uint64": "uint64_t", "string": "::android::hardware::hidl_string",
}


def nested_owner(name):
    """The interface a type is nested in, or None for a package-level type."""
    return name.split(".", 1)[0] if "." in name else None


def namespace_of(package_name):
    name, version = package_name.split("@")
    return name.split("."), "V" + version.replace(".", "_")


def cxx_namespace(package_name):
    parts, version = namespace_of(package_name)
    return "::" + "::".join(parts + [version])


def folder_of(package_name):
    name, version = package_name.split("@")
    return "/".join(name.split(".") + [version])


class TypesWriter:
    """C++ declarations of a package's named types and structs, and the
    parcel functions of its structs' embedded buffers."""

    def __init__(self, table, package):
        self.table, self.package = table, package

    def cxx(self, type_text, line):
        if type_text in CXX_PRIMITIVES:
            return CXX_PRIMITIVES[type_text]
        m = re.fullmatch(r"vec<(.+)>", type_text)
        if m:
            return "::android::hardware::hidl_vec<%s>" % self.cxx(m.group(1), line)
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            return "::android::hardware::hidl_array<%s, %s>" % (self.cxx(m.group(1), line), m.group(2))
        scope, kind, obj = self.table.find(self.package, type_text, line)
        bare = type_text.split("::")[-1].replace(".", "::")
        if kind == "interface":
            return "::android::sp<%s::%s>" % (cxx_namespace(scope.name), bare)
        return "%s::%s" % (cxx_namespace(scope.name), bare)

    def embedded(self, type_text, line):
        """True when a value of the type has buffers of its own."""
        if type_text == "string" or type_text.startswith("vec<"):
            return True
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            return self.embedded(m.group(1), line)
        if type_text in PRIMITIVES:
            return False
        scope, kind, obj = self.table.find(self.package, type_text, line)
        if kind == "type":
            return TypesWriter(self.table, scope).embedded(obj, line)
        if kind == "struct":
            return any(TypesWriter(self.table, scope).embedded(t, l) for t, _, _, l in obj.fields)
        return False

    def body(self, write, type_text, value, parent, offset, line, depth=0):
        """Statements that write (or read) the buffers of one value."""
        verb = "writeEmbeddedToParcel" if write else "readEmbeddedFromParcel"
        parcel = "parcel" if write else "*parcel"
        if not self.embedded(type_text, line):
            return []
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if type_text == "string":
            return ["rc = %s(%s, %s, %s, %s);" % (verb, value, parcel, parent, offset),
                    "if (rc != ::android::OK) return rc;"]
        m_vec = re.fullmatch(r"vec<(.+)>", type_text)
        if m_vec:
            child = "child%d" % depth
            out = ["size_t %s = 0;" % child,
                   "rc = %s(%s, %s, %s, %s, &%s);" % (verb, value, parcel, parent, offset, child),
                   "if (rc != ::android::OK) return rc;"]
            element = m_vec.group(1)
            inner = self.body(write, element, "%s[i%d]" % (value, depth), child,
                              "i%d * sizeof(%s)" % (depth, self.cxx(element, line)), line, depth + 1)
            if inner:
                out.append("for (size_t i%d = 0; i%d < %s.size(); ++i%d) {" % (depth, depth, value, depth))
                out += ["  " + s for s in inner]
                out.append("}")
            return out
        if m:
            element = m.group(1)
            inner = self.body(write, element, "%s[i%d]" % (value, depth), parent,
                              "%s + i%d * sizeof(%s)" % (offset, depth, self.cxx(element, line)),
                              line, depth + 1)
            return (["for (size_t i%d = 0; i%d < %s; ++i%d) {" % (depth, depth, m.group(2), depth)]
                    + ["  " + s for s in inner] + ["}"])
        scope, kind, obj = self.table.find(self.package, type_text, line)
        if kind == "type":
            return TypesWriter(self.table, scope).body(write, obj, value, parent, offset, line, depth)
        return ["rc = %s::%s(%s, %s, %s, %s);" % (cxx_namespace(scope.name), verb, value,
                                                   "parcel", parent, offset),
                "if (rc != ::android::OK) return rc;"]

    def header(self):
        parts, version = namespace_of(self.package.name)
        out = ["// Generated by hidlgen.py from the method table: do not edit.",
               "// Types of %s%s." % (self.package.name,
                                      " (a stand-in of the published package)" if self.package.published else ""),
               "#pragma once", "", "#include <stddef.h>", "#include <stdint.h>", "",
               "#include <hidl/HidlBinderSupport.h>", "#include <hidl/HidlSupport.h>",
               "#include <hwbinder/Parcel.h>", ""]
        for name, _ in self.package.imports:
            if name in self.table.packages and self.table.packages[name].types or \
                    name in self.table.packages and self.table.packages[name].structs:
                out.append("#include <%s/types.h>" % folder_of(name))
        out.append("")
        out += ["namespace %s {" % p for p in parts + [version]]
        out.append("")
        for name, (type_text, line) in self.package.types.items():
            if nested_owner(name) is None:
                out.append("using %s = %s;" % (name, self.cxx(type_text, line)))
        for struct in self.package.structs.values():
            if nested_owner(struct.name) is None:
                out.append("")
                out += self.struct_definition(struct) + self.struct_declarations(struct)
        out.append("")
        out += ["}  // namespace %s" % p for p in reversed(parts + [version])]
        return "\n".join(out) + "\n"

    def nested(self, interface_name):
        """C++ of the types nested in an interface, for its class body."""
        out = []
        for name, (type_text, line) in self.package.types.items():
            if nested_owner(name) == interface_name:
                out.append("using %s = %s;" % (name.split(".")[-1], self.cxx(type_text, line)))
        for struct in self.package.structs.values():
            if nested_owner(struct.name) == interface_name:
                out += self.struct_definition(struct)
        return out

    def nested_structs(self, interface_name):
        return [st for st in self.package.structs.values() if nested_owner(st.name) == interface_name]

    def struct_definition(self, struct):
        out = ["struct __attribute__((visibility(\"default\"))) %s {" % struct.name.split(".")[-1]]
        for type_text, name, offset, line in struct.fields:
            out.append("  %s %s;" % (self.cxx(type_text, line), name))
        out.append("};")
        return out

    def struct_declarations(self, struct):
        """What follows a struct's definition at namespace level: the checks
        of its layout and its two parcel functions."""
        q = struct.name.replace(".", "::")
        out = []
        for type_text, name, offset, line in struct.fields:
            out.append("static_assert(offsetof(%s, %s) == %d, \"%s.%s sits at %d\");"
                       % (q, name, offset, struct.name, name, offset))
        out.append("static_assert(sizeof(%s) == %d, \"%s is %d bytes\");"
                   % (q, struct.size, struct.name, struct.size))
        out.append("static_assert(alignof(%s) == %d, \"%s is aligned to %d\");"
                   % (q, struct.align, struct.name, struct.align))
        out.append("__attribute__((visibility(\"default\"))) ::android::status_t writeEmbeddedToParcel(const %s& obj, "
                   "::android::hardware::Parcel* parcel, size_t parentHandle, size_t parentOffset);" % q)
        out.append("__attribute__((visibility(\"default\"))) ::android::status_t readEmbeddedFromParcel(const %s& obj, "
                   "const ::android::hardware::Parcel& parcel, size_t parentHandle, "
                   "size_t parentOffset);" % q)
        return out

    def struct_functions(self, struct):
        q = struct.name.replace(".", "::")
        out = []
        for write in (True, False):
            verb = "writeEmbeddedToParcel" if write else "readEmbeddedFromParcel"
            parcel = "::android::hardware::Parcel* parcel" if write else \
                "const ::android::hardware::Parcel& parcel"
            out.append("")
            out.append("::android::status_t %s(const %s& obj, %s, size_t parentHandle, "
                       "size_t parentOffset) {" % (verb, q, parcel))
            statements = []
            for type_text, name, offset, line in struct.fields:
                statements += self.body(write, type_text, "obj.%s" % name, "parentHandle",
                                        "parentOffset + %d" % offset, line)
            if statements:
                out.append("  ::android::status_t rc = ::android::OK;")
                out += ["  " + st.replace("*parcel", "parcel") for st in statements]
            else:
                out += ["  (void)obj;", "  (void)parcel;", "  (void)parentHandle;",
                        "  (void)parentOffset;"]
            out.append("  return ::android::OK;")
            out.append("}")
        return out

    def source(self):
        parts, version = namespace_of(self.package.name)
        out = ["// Generated by hidlgen.py from the method table: do not edit.",
               "#include <%s/types.h>" % folder_of(self.package.name), ""]
        out += ["namespace %s {" % p for p in parts + [version]]
        for struct in self.package.structs.values():
            if nested_owner(struct.name) is None:
                out += self.struct_functions(struct)
        out.append("")
        out += ["}  // namespace %s" % p for p in reversed(parts + [version])]
        return "\n".join(out) + "\n"


def write_if_changed(path, text):
    import os
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def load(path):
    with open(path, encoding="utf-8") as f:
        table = Table(parse(f.read().splitlines()))
    table.check()
    return table


def main(argv):
    wanted = {"check": 3, "canonical": 4, "digest": 4, "types": 5, "interfaces": 5,
              "unmodelled": 5}
    if len(argv) < 2 or wanted.get(argv[1]) != len(argv):
        sys.stderr.write(__doc__)
        return 2
    try:
        table = load(argv[2])
    except TableError as e:
        sys.stderr.write("%s:%d: %s\n" % (argv[2], e.line, e))
        return 1
    if argv[1] == "check":
        return 0
    if argv[1] == "interfaces":
        from interfaces import Emitter
        if argv[3] not in table.packages:
            sys.stderr.write("no package %s in %s\n" % (argv[3], argv[2]))
            return 1
        package = table.packages[argv[3]]
        emitter = Emitter(table, package)
        folder = argv[4] + "/" + folder_of(argv[3])
        try:
            for name in package.order:
                write_if_changed("%s/%s.h" % (folder, name), emitter.header(package.interfaces[name]))
            write_if_changed(folder + "/interfaces.cpp", emitter.source())
        except ValueError as e:
            sys.stderr.write("%s: %s\n" % (argv[2], e))
            return 1
        return 0
    if argv[1] == "unmodelled":
        from interfaces import unmodelled
        if argv[3] not in table.packages:
            sys.stderr.write("no package %s in %s\n" % (argv[3], argv[2]))
            return 1
        folder = argv[4] + "/" + folder_of(argv[3])
        write_if_changed(folder + "/unmodelled.h", unmodelled(table, table.packages[argv[3]]))
        return 0
    if argv[1] == "types":
        if argv[3] not in table.packages:
            sys.stderr.write("no package %s in %s\n" % (argv[3], argv[2]))
            return 1
        writer = TypesWriter(table, table.packages[argv[3]])
        folder = argv[4] + "/" + folder_of(argv[3])
        write_if_changed(folder + "/types.h", writer.header())
        write_if_changed(folder + "/types.cpp", writer.source())
        return 0
    try:
        text = table.canonical(table.interface(argv[3]))
    except KeyError:
        sys.stderr.write("no interface %s in %s\n" % (argv[3], argv[2]))
        return 1
    if argv[1] == "canonical":
        sys.stdout.write(text)
    else:
        sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
