#!/usr/bin/env python3
"""Generates the REST client (models, request builders, raw and typed
operations, answer parsers) and the embedded copy of the API document from
src/rest/openapi.json.

    rest_gen.py <openapi.json> <output folder>

Before generating, the document's shape is checked against the catalogue
counts the client is written for; a mismatch stops the build.
"""
import base64
import gzip
import json
import os
import re
import sys

CHECKS = {
    "paths": 72, "operations": 97, "with path parameters": 60,
    "with query parameters": 16, "bodies": 44, "multipart bodies": 5,
    "with 422": 88, "schemas": 85, "enumerations": 15,
}
TAG_ORDER = ["Account", "AnalyzerResult", "Chat", "Document", "Folder", "Recording",
             "RecordingFile", "Sharing", "Transcription", "Satellite", "Search",
             "UserManagement", "System", "Notifications", "Recognition", "ApiTest", "Tools"]
METHODS = ["get", "put", "post", "delete", "patch", "head", "options"]


def camel(key):
    return "".join(p[:1].upper() + p[1:] for p in re.split(r"[^A-Za-z0-9]+", key) if p)


def lower_camel(key):
    c = camel(key)
    return c[:1].lower() + c[1:]


def ref_name(schema):
    return schema["$ref"].rsplit("/", 1)[1]


class Gen:
    def __init__(self, doc):
        self.doc = doc
        self.schemas = doc["components"]["schemas"]
        self.inline_enums = {}  # name -> values
        self.ops = []
        for path in sorted(doc["paths"]):
            item = doc["paths"][path]
            for method in METHODS:
                if method in item:
                    self.ops.append(self.read_op(path, method, item[method]))

    # ---- document checks -------------------------------------------------
    def counts(self):
        ops = self.ops
        tags = []
        for op in ops:
            for t in op["tags"]:
                if t not in tags:
                    tags.append(t)
        return {
            "paths": len(self.doc["paths"]),
            "operations": len(ops),
            "with path parameters": sum(1 for o in ops if o["path_params"]),
            "with query parameters": sum(1 for o in ops if o["query"]),
            "bodies": sum(1 for o in ops if o["body"]),
            "multipart bodies": sum(1 for o in ops if o["body"] and o["body"][0] == "multipart"),
            "with 422": sum(1 for o in ops if o["has422"]),
            "schemas": len(self.schemas),
            "enumerations": sum(1 for s in self.schemas.values() if "enum" in s),
        }, tags

    def check(self):
        counts, tags = self.counts()
        bad = [f"{k}: {counts[k]} (want {v})" for k, v in CHECKS.items() if counts[k] != v]
        if tags != TAG_ORDER:
            bad.append(f"tags {tags}")
        by_method = {}
        for o in self.ops:
            by_method[o["method"]] = by_method.get(o["method"], 0) + 1
        if by_method != {"GET": 37, "POST": 40, "PUT": 9, "DELETE": 11}:
            bad.append(f"methods {by_method}")
        if bad:
            sys.exit("rest_gen: the API document does not match the catalogue:\n  " + "\n  ".join(bad))

    # ---- reading ---------------------------------------------------------
    def read_op(self, path, method, o):
        path_params, query = [], []
        for p in o.get("parameters", []):
            s = p["schema"]
            if p["in"] == "path":
                path_params.append((p["name"], s.get("type") == "string"))
            else:
                if "$ref" in s:
                    t = ref_name(s)
                else:
                    t = {"integer": "int", "string": "text", "boolean": "bool"}[s["type"]]
                query.append((p["name"], t, p.get("required", False)))
        body = None
        if "requestBody" in o:
            ((ct, c),) = o["requestBody"]["content"].items()
            body = ("multipart" if ct.startswith("multipart/") else "json", ref_name(c["schema"]))
        r200 = o["responses"]["200"]["content"]["application/json"]["schema"]
        fmt = re.sub(r"\{[^}]+\}", "%s", path)
        return {"name": o["operationId"], "method": method.upper(), "path": path, "format": fmt,
                "path_params": path_params, "query": query, "body": body, "tags": o.get("tags", []),
                "t200": self.cpp_type(r200, o["operationId"] + "200"),
                "s200": r200, "has422": "422" in o["responses"]}

    def cpp_type(self, s, owner):
        if "$ref" in s:
            return ref_name(s)
        if "allOf" in s and len(s["allOf"]) == 1:
            return self.cpp_type(s["allOf"][0], owner)
        if "anyOf" in s:
            return "ValidationError_Loc_Item"
        t = s.get("type")
        if t is None:
            return "JsonValue"
        if t == "integer":
            return "std::int64_t"
        if t == "number":
            return "float"
        if t == "boolean":
            return "bool"
        if t == "string":
            if "enum" in s:
                self.inline_enums[owner] = s["enum"]
                return owner
            return {"date-time": "Time", "binary": "File"}.get(s.get("format"), "std::string")
        if t == "array":
            return f"std::vector<{self.cpp_type(s['items'], owner)}>"
        if t == "object":
            ap = s.get("additionalProperties", True)
            if ap is True or ap == {}:
                return "std::map<std::string, JsonValue>"
            return f"std::map<std::string, {self.cpp_type(ap, owner)}>"
        raise SystemExit(f"rest_gen: unsupported schema {s}")

    def records(self):
        out = []
        for name, s in sorted(self.schemas.items()):
            if "enum" in s:
                continue
            req = set(s.get("required", []))
            fields = []
            for key in sorted(s.get("properties", {})):
                ps = s["properties"][key]
                t = self.cpp_type(ps, name + camel(key))
                nullable = ps.get("nullable", False)
                if key in req and not nullable:
                    pres = "R"
                elif nullable:
                    pres = "N"
                else:
                    pres = "O"
                fields.append({"key": key, "name": camel(key), "type": t, "pres": pres, "schema": ps})
            out.append({"name": name, "fields": fields})
        # Records held by value come before their holders.
        by = {r["name"]: r for r in out}
        done, order = set(), []

        def visit(r):
            if r["name"] in done:
                return
            done.add(r["name"])
            for f in r["fields"]:
                for dep in re.findall(r"[A-Za-z_0-9]+", f["type"]):
                    if dep in by and dep != r["name"]:
                        visit(by[dep])
            order.append(r)
        for r in out:
            visit(r)
        return order

    # ---- samples for the sweep test ---------------------------------------
    def sample(self, s, seen=()):
        """A value for every member; a record met again inside itself ends
        the nesting (an empty list)."""
        if "$ref" in s:
            name = ref_name(s)
            target = self.schemas[name]
            if "enum" in target:
                return target["enum"][0]
            if name in seen:
                return None
            props = target.get("properties", {})
            out = {}
            for k in sorted(props):
                v = self.sample(props[k], seen + (name,))
                if v is not None:
                    out[k] = v
            return out
        if "allOf" in s:
            return self.sample(s["allOf"][0], seen)
        if "anyOf" in s:
            return "body"
        t = s.get("type")
        if t is None:
            return {"any": [1, "x", None, True]}
        if t == "integer":
            return 7
        if t == "number":
            return 0.5
        if t == "boolean":
            return True
        if t == "string":
            if "enum" in s:
                return s["enum"][0]
            return {"date-time": "2024-05-01T10:00:00.5+03:00", "binary": "AAEC"}.get(s.get("format"), "x")
        if t == "array":
            item = self.sample(s["items"], seen)
            return [] if item is None else [item]
        if t == "object":
            ap = s.get("additionalProperties", True)
            if ap is True or ap == {}:
                return {"k": [1, "x"]}
            return {"k": self.sample(ap, seen)}


# ---- emitting ---------------------------------------------------------------

def params_name(op):
    return op["name"] + "Params"


def path_args_decl(op):
    return "".join(f", {'std::string_view' if text else 'std::int64_t'} {lower_camel(n)}"
                   for n, text in op["path_params"])


def path_args_call(op):
    return "".join(f", {lower_camel(n)}" for n, _ in op["path_params"])


def path_pack(op):
    items = []
    for n, text in op["path_params"]:
        v = lower_camel(n)
        items.append(f'PathArg{{"{n}", {"std::string(" + v + ")" if text else "std::to_string(" + v + ")"}, {str(text).lower()}}}')
    return "{" + ", ".join(items) + "}"


def raw_methods(op):
    """(method name, arguments after ctx, call arguments, kind) of the raw forms."""
    q = f", const {params_name(op)}* params" if op["query"] else ""
    qc = ", params" if op["query"] else ""
    pa, pc = path_args_decl(op), path_args_call(op)
    out = []
    if op["body"] is None:
        out.append((op["name"], pa + q, pc + qc, "none"))
    else:
        if op["body"][0] == "json":
            out.append((op["name"], pa + f", const {op['body'][1]}& body", pc + ", body", "json"))
        out.append((op["name"] + "WithBody", pa + q + ", std::string_view contentType, std::string body",
                    pc + qc + ", contentType, std::move(body)", "raw"))
    return out


def emit_header(g, records):
    L = []
    a = L.append
    a("// Generated by tools/rest_gen from src/rest/openapi.json. Do not edit.")
    a("#pragma once\n")
    a('#include "rest/runtime.h"\n')
    a("namespace qv::rest {\n")
    a("// Text enumerations: any text is held as it came.")
    enums = {n: s["enum"] for n, s in g.schemas.items() if "enum" in s}
    recs = records
    enums.update(g.inline_enums)
    for name in sorted(enums):
        a(f"using {name} = std::string;")
        for v in enums[name]:
            a(f'inline constexpr std::string_view {name}{camel(v)} = "{v}";')
    a("")
    for r in recs:
        a(f"struct {r['name']};")
    a("")
    for r in recs:
        a(f"struct {r['name']} {{")
        for f in r["fields"]:
            # Qualified, since a field may carry the name of a type.
            ft = re.sub(r"(?<![:\w])([A-Z]\w*)", r"::qv::rest::\1", f["type"])
            t = ft if f["pres"] == "R" else f"std::optional<{ft}>"
            init = "{}" if f["type"] in ("std::int64_t", "float", "bool") else ""
            a(f"  {t} {f['name']}{init};  // \"{f['key']}\"")
        a(f"}};")
        a(f"Status DecodeValue(const JsonValue& j, std::string_view place, {r['name']}& v);")
        a(f"void EncodeValue(JsonEncoder& e, const {r['name']}& v);\n")
    a("// Query parameter records.")
    for op in g.ops:
        if not op["query"]:
            continue
        a(f"struct {params_name(op)} {{")
        for n, t, req in op["query"]:
            ct = {"int": "std::int64_t", "text": "std::string", "bool": "bool"}.get(t, t)
            ct = ct if req else f"std::optional<{ct}>"
            init = "{}" if req and ct in ("std::int64_t", "bool") else ""
            a(f"  {ct} {camel(n)}{init};  // \"{n}\"{' required' if req else ''}")
        a("};")
        a(f"void AppendQuery(QueryValues& q, const {params_name(op)}& p);")
    a("")
    a("// Typed answers: the bytes, the response and the decoded 200 (and 422) body.")
    a("template <class T>\nstruct TypedResponseNo422 : ResponseBase {\n  using JSON200Type = T;\n"
      "  static constexpr bool kHas422 = false;\n  std::optional<T> JSON200;\n};")
    a("template <class T>\nstruct TypedResponse : TypedResponseNo422<T> {\n"
      "  static constexpr bool kHas422 = true;\n  std::optional<HTTPValidationError> JSON422;\n};")
    for op in g.ops:
        base = "TypedResponse" if op["has422"] else "TypedResponseNo422"
        a(f"struct {op['name']}Response : {base}<{op['t200']}> {{}};")
    a("")
    a("// Request builders.")
    for op in g.ops:
        q = f", const {params_name(op)}* params" if op["query"] else ""
        if op["body"] is None:
            a(f"Result<HttpRequest> New{op['name']}Request(std::string_view server{path_args_decl(op)}{q});")
        else:
            if op["body"][0] == "json":
                a(f"Result<HttpRequest> New{op['name']}Request(std::string_view server{path_args_decl(op)}, const {op['body'][1]}& body);")
            a(f"Result<HttpRequest> New{op['name']}RequestWithBody(std::string_view server{path_args_decl(op)}{q}, std::string_view contentType, std::string body);")
    a("")
    a("// Answer parsers.")
    for op in g.ops:
        a(f"Result<{op['name']}Response> Parse{op['name']}Response(std::shared_ptr<HttpResponse> rsp);")
    a("")
    methods = sorted((m for op in g.ops for m in raw_methods(op)), key=lambda m: m[0])
    a("// The raw operations, one per operation and body form, in byte order of their names.")
    a("class ClientInterface {\n public:\n  virtual ~ClientInterface() = default;")
    for name, args, _, _ in methods:
        a(f"  virtual Result<std::shared_ptr<HttpResponse>> {name}(const Context& ctx{args}, RequestEditors reqEditors = {{}}) = 0;")
    a("};\n")
    a("class Client : public ClientInterface {\n public:")
    a("  // The base URL; always ends in \"/\".\n  std::string Server;")
    a("  // The sender of every request.\n  std::shared_ptr<HttpRequestDoer> Client;")
    a("  // Applied to every request, in order, before the call's own editors.\n  rest::RequestEditors RequestEditors;\n")
    for name, args, _, _ in methods:
        a(f"  Result<std::shared_ptr<HttpResponse>> {name}(const Context& ctx{args}, rest::RequestEditors reqEditors = {{}}) override;")
    a("\n  Status applyEditors(const Context& ctx, HttpRequest& req, const rest::RequestEditors& additionalEditors) const;")
    a(" private:\n  Result<std::shared_ptr<HttpResponse>> Send(Result<HttpRequest> req, const Context& ctx, const rest::RequestEditors& extra) const;")
    a("};\n")
    a("// Builds a Client; the options run in order and the first failure ends the build.")
    a("Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> opts = {});\n")
    a("class ClientWithResponses : public ClientInterface {\n public:")
    a("  explicit ClientWithResponses(std::shared_ptr<rest::ClientInterface> client) { this->ClientInterface = std::move(client); }")
    a("  // The raw client every operation goes through.\n  std::shared_ptr<rest::ClientInterface> ClientInterface;\n")
    for name, args, _, _ in methods:
        a(f"  Result<std::shared_ptr<HttpResponse>> {name}(const Context& ctx{args}, RequestEditors reqEditors = {{}}) override;")
    a("")
    for name, args, _, _ in methods:
        op = name[:-8] if name.endswith("WithBody") else name
        a(f"  Result<{op}Response> {name}WithResponse(const Context& ctx{args}, RequestEditors reqEditors = {{}});")
    a("};\n")
    a("Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server, std::vector<ClientOption> opts = {});\n")
    a("}  // namespace qv::rest")
    return "\n".join(L) + "\n"


def emit_models(g, records):
    L = ["// Generated by tools/rest_gen from src/rest/openapi.json. Do not edit.",
         '#include "rest/api.h"\n', "namespace qv::rest {\n"]
    a = L.append
    for r in records:
        n = r["name"]
        a(f"Status DecodeValue(const JsonValue& j, std::string_view, {n}& v) {{")
        if r["fields"]:
            a(f'  auto f = JsonFields::Open(j, "{n}");\n  if (!f) return Fail(f.error());')
            for fl in r["fields"]:
                a(f'  if (auto st = DecodeField(*f, "{fl["key"]}", v.{fl["name"]}); !st) return st;')
        else:
            a(f'  if (auto f = JsonFields::Open(j, "{n}"); !f) return Fail(f.error());\n  (void)v;')
        a("  return Ok();\n}")
        a(f"void EncodeValue(JsonEncoder& e, const {n}& v) {{\n  e.w.BeginObject();")
        for fl in r["fields"]:
            mode = {"R": "", "N": ", true", "O": ", false"}[fl["pres"]]
            a(f'  EncodeField(e, "{fl["key"]}", v.{fl["name"]}{mode});')
        if not r["fields"]:
            a("  (void)v;")
        a("  e.w.EndObject();\n}")
    for op in g.ops:
        if not op["query"]:
            continue
        a(f"void AppendQuery(QueryValues& q, const {params_name(op)}& p) {{")
        for n, _, _ in op["query"]:
            a(f'  q.Add("{n}", p.{camel(n)});')
        a("}")
    a("\n}  // namespace qv::rest")
    return "\n".join(L) + "\n"


def emit_ops(g):
    """Two translation units: the request side (builders and the raw client)
    and the answer side (parsers and the typed client)."""
    head = ["// Generated by tools/rest_gen from src/rest/openapi.json. Do not edit.",
            '#include "rest/api.h"\n', "namespace qv::rest {\n"]
    R, T = list(head), list(head)
    for op in g.ops:
        n = op["name"]
        q = f", const {params_name(op)}* params" if op["query"] else ""
        qexpr = "params ? std::optional<QueryValues>(QueryOf(*params)) : std::nullopt" if op["query"] else "std::nullopt"
        pa = path_args_decl(op)
        if op["body"] is None:
            R.append(f"Result<HttpRequest> New{n}Request(std::string_view server{pa}{q}) {{")
            R.append(f'  return BuildRequest("{op["method"]}", server, "{op["format"]}", {path_pack(op)}, {qexpr}, std::nullopt);\n}}')
        else:
            if op["body"][0] == "json":
                R.append(f"Result<HttpRequest> New{n}Request(std::string_view server{pa}, const {op['body'][1]}& body) {{")
                R.append(f"  auto bytes = MarshalJson(body);\n  if (!bytes) return Fail(bytes.error());")
                R.append(f'  return New{n}RequestWithBody(server{path_args_call(op)}{", nullptr" if op["query"] else ""}, "application/json", std::move(*bytes));\n}}')
            R.append(f"Result<HttpRequest> New{n}RequestWithBody(std::string_view server{pa}{q}, std::string_view contentType, std::string body) {{")
            R.append(f'  return BuildRequest("{op["method"]}", server, "{op["format"]}", {path_pack(op)}, {qexpr}, BodyPart{{std::string(contentType), std::move(body)}});\n}}')
        T.append(f"Result<{n}Response> Parse{n}Response(std::shared_ptr<HttpResponse> rsp) {{\n  return ParseTyped<{n}Response>(std::move(rsp));\n}}")
    for op in g.ops:
        for name, args, call, kind in raw_methods(op):
            if kind == "json":
                builder = f"New{op['name']}Request(Server{path_args_call(op)}, body)"
            elif kind == "raw":
                builder = f"New{op['name']}RequestWithBody(Server{call})"
            else:
                builder = f"New{op['name']}Request(Server{call})"
            R.append(f"Result<std::shared_ptr<HttpResponse>> Client::{name}(const Context& ctx{args}, rest::RequestEditors reqEditors) {{")
            R.append(f"  return Send({builder}, ctx, reqEditors);\n}}")
            T.append(f"Result<std::shared_ptr<HttpResponse>> ClientWithResponses::{name}(const Context& ctx{args}, RequestEditors reqEditors) {{")
            T.append(f"  return ClientInterface->{name}(ctx{call}, std::move(reqEditors));\n}}")
            T.append(f"Result<{op['name']}Response> ClientWithResponses::{name}WithResponse(const Context& ctx{args}, RequestEditors reqEditors) {{")
            T.append(f"  auto rsp = ClientInterface->{name}(ctx{call}, std::move(reqEditors));")
            T.append(f"  if (!rsp) return Fail(rsp.error());\n  return Parse{op['name']}Response(std::move(*rsp));\n}}")
    R.append("\n}  // namespace qv::rest")
    T.append("\n}  // namespace qv::rest")
    return "\n".join(R) + "\n", "\n".join(T) + "\n"


def cpp_str(s):
    return json.dumps(s, ensure_ascii=True)


def emit_sweep(g):
    """One row per operation for the table-driven test of the whole API."""
    L = ["// Generated by tools/rest_gen for the REST client's tests. Do not edit."]
    a = L.append
    for op in g.ops:
        args, expect, i = [], [], 0
        for n, text in op["path_params"]:
            i += 1
            if text:
                args.append('"a b/c%"')
                expect.append("a%20b%2Fc%25")
            else:
                args.append(str(-i if i == 2 else i * 10))
                expect.append(str(-i if i == 2 else i * 10))
        path = op["format"]
        for e in expect:
            path = path.replace("%s", e, 1)
        call = "".join(", " + x for x in args)
        if op["query"]:
            call += ", nullptr"
        if op["body"] is None:
            fn = f"{op['name']}WithResponse(ctx{call})"
            ct = ""
        elif op["body"][0] == "json":
            fn = f"{op['name']}WithResponse(ctx{call}, {op['body'][1]}{{}})"
            ct = "application/json"
        else:
            fn = f'{op["name"]}WithBodyWithResponse(ctx{call}, "multipart/form-data; boundary=b", kMultipartBody)'
            ct = "multipart/form-data; boundary=b"
        sample = json.dumps(g.sample(op["s200"]), separators=(",", ":"), sort_keys=True)
        a(f'{{"{op["name"]}", "{op["method"]}", "/gw{path}", "{ct}", {str(op["has422"]).lower()}, {cpp_str(sample)},')
        a(f"  [](ClientWithResponses& c, const Context& ctx) -> SweepOutcome {{")
        a(f"    auto r = c.{fn};")
        a("    return Outcome(r);")
        a("  }},")
    return "\n".join(L) + "\n"


def emit_spec(raw):
    gz = gzip.compress(raw, compresslevel=9, mtime=0)
    b64 = base64.b64encode(gz).decode().rstrip("=")
    chunks = [b64[i:i + 80] for i in range(0, len(b64), 80)]
    L = ["// Generated by tools/rest_gen: the API document, gzip-compressed, as base64 text.",
         f"// {len(raw)} bytes of JSON, {len(gz)} bytes of gzip, {len(b64)} characters."]
    L += [f'"{c}",' for c in chunks]
    return "\n".join(L) + "\n"


def write(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        raw = f.read()
    doc = json.loads(raw)
    # The embedded copy is the compact text with sorted keys.
    raw = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    g = Gen(doc)
    g.check()
    records = g.records()
    os.makedirs(os.path.join(out, "rest"), exist_ok=True)
    write(os.path.join(out, "rest", "api.h"), emit_header(g, records))
    write(os.path.join(out, "rest", "api_models.cpp"), emit_models(g, records))
    requests, typed = emit_ops(g)
    write(os.path.join(out, "rest", "api_requests.cpp"), requests)
    write(os.path.join(out, "rest", "api_typed.cpp"), typed)
    write(os.path.join(out, "rest", "api_sweep.inc"), emit_sweep(g))
    write(os.path.join(out, "rest", "api_spec.inc"), emit_spec(raw))


if __name__ == "__main__":
    main()
