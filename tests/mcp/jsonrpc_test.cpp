// The JSON-RPC codec: what each text decodes to, what a refusal answers, and the encoded forms.
#include "app/mcp/jsonrpc.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

namespace rpc = lorimet::mcp::jsonrpc;
using rpc::Value;

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// What decoding a text gives, written as one comparable line.
std::string outcome(const std::string& text) {
  auto m = rpc::decode(text);
  if (!m) {
    if (!m.error().answer) return "drop";
    return "refuse " + rpc::encode_error(m.error().answer->id, m.error().answer->error);
  }
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rpc::Request>) return "request " + rpc::encode(v);
        if constexpr (std::is_same_v<T, rpc::Notification>) return "notification " + rpc::encode(v);
        if constexpr (std::is_same_v<T, rpc::Response>) return "response " + rpc::encode(v);
        return "error " + rpc::encode(v);
      },
      *m);
}

TEST(JsonRpc, DecodeTable) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Requests: ids keep their type, params are kept whole; null params count as absent.
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
       R"(request {"jsonrpc":"2.0","id":"abc","method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":[1]}})",
       R"(request {"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":[1]}})"},
      {R"({"method":"m","id":-3,"jsonrpc":"2.0","params":null})",
       R"(request {"jsonrpc":"2.0","id":-3,"method":"m"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m","params":[1]})",
       R"(request {"jsonrpc":"2.0","id":18446744073709551615,"method":"m","params":[1]})"},
      // Notifications, good or bad, are never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"(notification {"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {R"({"jsonrpc":"1.0","method":"x"})", "drop"},
      {R"({"jsonrpc":"2.0","method":5})", "drop"},
      {R"({"jsonrpc":"2.0","method":"x","params":3})", "drop"},
      // Bad requests: the id when it could be read, else null.
      {R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"(refuse {"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"}})"},
      {R"({"id":"x","method":"ping"})",
       R"(refuse {"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid Request: `jsonrpc` must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":"p"})",
       R"(refuse {"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: `params` must be an object or an array"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":4})",
       R"(refuse {"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: a message needs `method`, `result` or `error`"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {R"("ping")",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"}})"},
      // Not JSON, a repeated member, too deep: parse errors with a null id.
      {"{nope",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: key must be a string at line 1 column 2"}})"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
       R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 28"}})"},
      // Answers from the peer; malformed ones are dropped.
      {R"({"jsonrpc":"2.0","id":"q","result":{"ok":true}})",
       R"(response {"jsonrpc":"2.0","id":"q","result":{"ok":true}})"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":[1]}})",
       R"(error {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":[1]}})"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})", "drop"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"x"}})", "drop"},
      {R"({"jsonrpc":"2.0","result":1})", "drop"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonRpc, DeepNestingIsAParseErrorAtAnyDepthOverTheLimit) {
  // 127 levels in all (the message object and 126 arrays) are read; 200 are refused.
  auto ok = rpc::decode(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(126) + "}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(std::holds_alternative<rpc::Request>(*ok));
  auto deep = outcome(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(200) + "}");
  EXPECT_EQ(deep.rfind(R"(refuse {"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u)
      << deep;
  EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
  auto huge = outcome(std::string(1'000'000, '['));
  EXPECT_NE(huge.find("-32700"), std::string::npos);
}

TEST(JsonRpc, EncodedErrorsCarryNoDataAndEscapeTheirTexts) {
  EXPECT_EQ(rpc::encode_error(rpc::Id::number(3), rpc::invalid_params("`key` is \"x\"\n")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"`key` is \"x\"\n"}})");
  EXPECT_EQ(rpc::encode_error(std::nullopt, rpc::internal_error()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
  EXPECT_EQ(rpc::encode_notification("notifications/cancelled", Value{{"requestId", 1}}),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_EQ(rpc::encode_request(rpc::Id::text("a"), "tools/list", std::nullopt),
            R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  EXPECT_EQ(rpc::method_not_found("x/y").message, "Method not found: x/y");
}

}  // namespace
