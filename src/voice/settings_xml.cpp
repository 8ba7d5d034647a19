#include "voice/settings_file.h"

#include "foundation/utf8_text.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace sonobus {

  namespace {

    namespace pt = boost::property_tree;

    const std::string attributes_key = "<xmlattr>";
    const std::string text_key = "<xmltext>";
    const std::string comment_key = "<xmlcomment>";

    // The host's name and the device names need not be text XML can hold.
    void append_escaped(std::string &out, std::string_view text, bool attribute) {
      for (char c : utf8::xml_character_data(text)) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '\r': out += "&#13;"; break;
          case '"': out += attribute ? "&quot;" : "\""; break;
          // A conforming reader turns raw line breaks and tabs in attributes into spaces.
          case '\n': out += attribute ? "&#10;" : "\n"; break;
          case '\t': out += attribute ? "&#9;" : "\t"; break;
          default: out += c;
        }
      }
    }

    bool is_content(const std::string &key) {
      return key != attributes_key;
    }

    void write_element(std::string &out, const std::string &name, const xml_node &node, int depth, bool inline_only);

    void write_child(std::string &out, const std::string &key, const xml_node &child, int depth, bool inline_only) {
      const std::string indent = inline_only ? std::string {} : std::string(std::size_t(depth) * 2, ' ');
      if (key == text_key) {
        append_escaped(out, child.data(), false);
      }
      else if (key == comment_key) {
        out += indent + "<!--" + child.data() + "-->";
        if (!inline_only) {
          out += '\n';
        }
      }
      else {
        write_element(out, key, child, depth, inline_only);
      }
    }

    // An element holding text anywhere among its children is written without
    // any added white space inside it, so its text reads back exactly.
    void write_element(std::string &out, const std::string &name, const xml_node &node, int depth, bool inline_only) {
      const std::string indent = inline_only ? std::string {} : std::string(std::size_t(depth) * 2, ' ');
      out += indent + '<' + name;
      if (const auto attributes = node.get_child_optional(attributes_key)) {
        for (const auto &[key, value] : *attributes) {
          out += ' ' + key + "=\"";
          append_escaped(out, value.data(), true);
          out += '"';
        }
      }
      const bool has_content = !node.data().empty() ||
                               std::any_of(node.begin(), node.end(), [](const auto &child) { return is_content(child.first); });
      if (!has_content) {
        out += "/>";
      }
      else {
        const bool holds_text = !node.data().empty() ||
                                std::any_of(node.begin(), node.end(), [](const auto &child) { return child.first == text_key; });
        const bool children_inline = inline_only || holds_text;
        out += '>';
        if (!children_inline) {
          out += '\n';
        }
        append_escaped(out, node.data(), false);
        for (const auto &[key, child] : node) {
          if (is_content(key)) {
            write_child(out, key, child, depth + 1, children_inline);
          }
        }
        if (!children_inline) {
          out += indent;
        }
        out += "</" + name + '>';
      }
      if (!inline_only) {
        out += '\n';
      }
    }

    bool is_element(const std::string &key) {
      return key != attributes_key && key != text_key && key != comment_key;
    }

    bool all_blank(const std::string &text) {
      return text.find_first_not_of(" \t\r\n") == std::string::npos;
    }

    // White space between child elements is the file's layout, not its
    // content: the writer lays the elements out again. Text elsewhere, also
    // text of white space only, is content and stays as it is.
    void drop_layout_text(xml_node &node) {
      const bool has_elements = std::any_of(node.begin(), node.end(), [](const auto &child) { return is_element(child.first); });
      for (auto child = node.begin(); child != node.end();) {
        if (has_elements && child->first == text_key && all_blank(child->second.data())) {
          child = node.erase(child);
          continue;
        }
        if (is_element(child->first)) {
          drop_layout_text(child->second);
        }
        ++child;
      }
    }

  }  // namespace

  xml_node parse_settings_xml(const std::string &text) {
    std::istringstream in {text};
    xml_node root;
    // Texts stay as the file has them, each in its place among the elements.
    pt::read_xml(in, root, pt::xml_parser::no_concat_text);
    drop_layout_text(root);
    return root;
  }

  std::string write_settings_xml(const xml_node &root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    for (const auto &[key, child] : root) {
      if (key != text_key && is_content(key)) {
        write_child(out, key, child, 0, false);
      }
    }
    return out;
  }

}  // namespace sonobus
