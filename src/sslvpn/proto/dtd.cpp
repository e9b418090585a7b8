/*
 * Converts a gateway's XML reply into a DTD record and escapes text for XML that is written out.
 * DecodeDTD checks the size, lets libxml2 build a tree, refuses document type declarations and
 * then copies fields out of the tree by name. The small helpers accept a null node and give null
 * or an empty string, so a missing element simply leaves its field empty. The record owns its
 * strings, and the tree is freed on return.
 */
#include "sslvpn/proto/dtd.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

#include "core/common/encoding/format.h"

namespace torvane::sslvpn::proto {

const Error ErrDocumentTooLarge = Error::Sentinel("XML document larger than 1 MiB");
const Error ErrDocumentType = Error::Sentinel("XML document type declarations are not accepted");

namespace {

// Compares the local name, case-sensitively; a namespace prefix is not looked at.
bool Named(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Looks at direct children only and returns the first match. Null in gives null out, which lets
// calls be nested along a path without a check at each level.
const xmlNode* Child(const xmlNode* n, const char* name) {
  if (!n) return nullptr;
  for (const xmlNode* c = n->children; c; c = c->next)
    if (Named(c, name)) return c;
  return nullptr;
}

// The character data directly inside the element (text and CDATA children), as a decoder of
// element text gives it.
std::string Text(const xmlNode* n) {
  // Text inside nested elements is left out, pieces around them are joined, and white space is
  // kept as it stands.
  std::string out;
  if (!n) return out;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out.append(reinterpret_cast<const char*>(c->content));
  return out;
}

std::string ChildText(const xmlNode* n, const char* name) { return Text(Child(n, name)); }

// A missing attribute and an empty one both give "". libxml2 returns an allocated copy, which must
// go back through xmlFree.
std::string Attr(const xmlNode* n, const char* name) {
  if (!n) return {};
  xmlChar* v = xmlGetNoNsProp(n, BAD_CAST name);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// libxml2 reports through a global handler by default; a context of our own keeps its text.
struct ParserCtxFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

Result<DTD> DecodeDTD(std::string_view body) {
  // Comes first so that oversized input never reaches the parser; it also keeps the cast of the
  // size to int below in range.
  if (body.size() > kMaxDocumentBytes) return ErrDocumentTooLarge;
  static const bool initialized = (xmlInitParser(), true);  // once, before threads share it
  (void)initialized;
  std::unique_ptr<xmlParserCtxt, ParserCtxFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Error::New("XML parser: out of memory");
  // No entity substitution (XML_PARSE_NOENT absent), no DTD loading or validation, no network.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), body.data(), static_cast<int>(body.size()), "reply.xml", nullptr, options));
  // No recovery option is set, so malformed XML gives no document at all instead of a partial
  // tree.
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string msg = e && e->message ? e->message : "malformed XML document";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Error::New("XML syntax error: " + msg);
  }
  // A declaration is refused even if nothing in the document uses it. This stands before the first
  // field is read, so no value is taken from such a reply.
  if (doc->intSubset || doc->extSubset) return ErrDocumentType;
  for (const xmlNode* n = doc->children; n; n = n->next)
    if (n->type == XML_DTD_NODE || n->type == XML_ENTITY_DECL) return ErrDocumentType;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return Error::New("EOF");
  if (!Named(root, "config-auth"))
    return Error::New(Format("expected element type <config-auth> but have <%s>",
                             std::string(reinterpret_cast<const char*>(root->name))));
  DTD d;
  d.XMLName = "config-auth";
  d.Client = Attr(root, "client");
  d.Type = Attr(root, "type");
  d.AggregateAuthVersion = Attr(root, "aggregate-auth-version");
  d.Version = ChildText(root, "version");
  d.GroupAccess = ChildText(root, "group-access");
  d.GroupSelect = ChildText(root, "group-select");
  d.SessionToken = ChildText(root, "session-token");
  // Without this element the whole Auth part keeps its defaults; the same holds for the optional
  // blocks below.
  if (const xmlNode* auth = Child(root, "auth")) {
    d.Auth.Username = ChildText(auth, "username");
    d.Auth.Password = ChildText(auth, "password");
    d.Auth.Message = ChildText(auth, "message");
    d.Auth.Banner = ChildText(auth, "banner");
    if (const xmlNode* err = Child(auth, "error")) {
      d.Auth.Error.Param1 = Attr(err, "param1");
      d.Auth.Error.Value = Text(err);
    }
    if (const xmlNode* form = Child(auth, "form")) {
      d.Auth.Form.Action = Attr(form, "action");
      // Groups come from the first select of the form, in document order. The option's text is
      // stored, not its attributes, and an empty option still adds an entry.
      if (const xmlNode* sel = Child(form, "select"))
        for (const xmlNode* c = sel->children; c; c = c->next)
          if (Named(c, "option")) d.Auth.Form.Groups.push_back(Text(c));
    }
  }
  if (const xmlNode* dev = Child(root, "device-id")) {
    d.Device.ComputerName = Attr(dev, "computer-name");
    d.Device.DeviceType = Attr(dev, "device-type");
    d.Device.PlatformVersion = Attr(dev, "platform-version");
    d.Device.UniqueId = Attr(dev, "unique-id");
    d.Device.UniqueIdGlobal = Attr(dev, "unique-id-global");
  }
  // This is the opaque element directly under the root. The one inside config is reached by its
  // own path further down, and the two cannot be mixed up because Child does not descend.
  if (const xmlNode* op = Child(root, "opaque")) {
    d.Opaque.TunnelGroup = ChildText(op, "tunnel-group");
    d.Opaque.GroupAlias = ChildText(op, "group-alias");
    d.Opaque.ConfigHash = ChildText(op, "config-hash");
  }
  // If the list holds several addresses, the first is taken.
  d.MacAddress = ChildText(Child(root, "mac-address-list"), "mac-address");
  if (const xmlNode* attr = Child(Child(Child(root, "config"), "opaque"), "custom-attr")) {
    d.Config.DynamicSplitExcludeDomains = ChildText(attr, "dynamic-split-exclude-domains");
    d.Config.DynamicSplitIncludeDomains = ChildText(attr, "dynamic-split-include-domains");
  }
  return d;
}

// Works for element text and for attribute values in either kind of quotes. Each input character
// is handled once, so the ampersands it adds are not escaped again, but a second call on the
// result would escape them. UTF-8 sequences pass unchanged, since none of their bytes equals an
// ASCII character.
std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A parser turns a raw tab or line break in an attribute value into a space, and a raw
      // carriage return into a line feed even in text; as character references they survive.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace torvane::sslvpn::proto
