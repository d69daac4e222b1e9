#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

inline constexpr ErrorId errTestOnly{"test only"};

TEST(ErrorTest, IdentityIsFoundThroughWrappingAndJoining) {
  Error base(errTestOnly, "algo falhou");
  Error wrapped = Error::wrap("ao ler", base);
  EXPECT_EQ(wrapped.text(), "ao ler: algo falhou");
  EXPECT_TRUE(wrapped.is(errTestOnly));
  EXPECT_FALSE(wrapped.is(errCancelled));

  Error joined = Error::join(Error("primeiro"), Error::wrap("x", base));
  EXPECT_EQ(joined.text(), "primeiro\nx: algo falhou");
  EXPECT_TRUE(joined.is(errTestOnly));
  EXPECT_FALSE(Error("algo falhou").is(errTestOnly))
      << "same text is not the same identity";

  // The text of the error that carries the identity, not of its wrappers.
  EXPECT_EQ(joined.textOf(errTestOnly), "algo falhou");
  EXPECT_EQ(Error::join(Error(errCancelled), base).textOf(errTestOnly),
            "algo falhou");
  EXPECT_EQ(joined.textOf(errCancelled), std::nullopt);
}

TEST(ErrorTest, RequestErrorTextAndRevocation) {
  struct Case {
    const char* name;
    Error err;
    bool revoked;
  } cases[] = {
      {"401", requestError(401), true},
      {"500", requestError(500), false},
      {"wrapped 401", Error::wrap("poll", requestError(401)), true},
      {"joined 500 then 401",
       Error::join(requestError(500), Error::wrap("x", requestError(401))),
       true},
      {"plain text that looks like 401", Error("a central retornou HTTP 401"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRevoked(c.err), c.revoked);
  }
  EXPECT_EQ(requestError(302).text(), "a central retornou HTTP 302");
  EXPECT_EQ(requestError(302).httpStatus(), 302);
  EXPECT_TRUE(requestError(302).is(errRequest));
  EXPECT_EQ(Error("x").httpStatus(), std::nullopt);
}

TEST(ErrorTest, ErrnoIsKeptThroughWrapping) {
  Error e = Error::wrap("abrir", Error::fromErrno(ENOENT, "open /x"));
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_NE(e.text().find("open /x: "), std::string::npos);
  EXPECT_EQ(Error("x").sysErrno(), 0);
}

TEST(ErrorTest, JoinOfOptionals) {
  EXPECT_FALSE(Error::join(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(Error::join(Error("a"), std::nullopt)->text(), "a");
  EXPECT_EQ(Error::join(std::nullopt, Error("b"))->text(), "b");
  EXPECT_EQ(Error::join(std::optional<Error>(Error("a")), Error("b"))->text(),
            "a\nb");
}

}  // namespace
}  // namespace nuvra
