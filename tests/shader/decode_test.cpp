// The decoder and validator: what a valid stream yields, and a table of malformed streams that are
// refused with the right reason, read from exactly-sized heap buffers so that a read past the end
// shows up under the sanitizers.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"

namespace shadertest {
namespace {

// The first argument picks the stage, true for pixel and false for vertex, followed by major and
// minor version. The table rows for versions the decoder refuses spell the raw token out instead,
// such as 0xFFFE0101 for vs_1_1.
const std::uint32_t kVs2 = token::Version(false, 2, 0);
const std::uint32_t kVs3 = token::Version(false, 3, 0);
const std::uint32_t kPs2 = token::Version(true, 2, 0);
const std::uint32_t kPs3 = token::Version(true, 3, 0);

// Decodes from a heap copy of exactly `tokens.size()` tokens.
bool DecodeExact(const std::vector<std::uint32_t>& tokens, Error& error) {
    // An empty stream still gets a real, non-null pointer with a length of 0. Decode must answer
    // that with Truncated; NullStream is kept for a null pointer and is tested separately.
    std::unique_ptr<std::uint32_t[]> copy(new std::uint32_t[tokens.size() ? tokens.size() : 1]);
    std::copy(tokens.begin(), tokens.end(), copy.get());
    // The decoded program is thrown away, since callers look only at the return value and the
    // error.
    Program program;
    return Decode(tokens.empty() ? copy.get() : copy.get(), tokens.size(), program, error);
}

// A minimal vertex shader: dcl_position v0; mov oPos, v0.
Stream MinimalVs2() {
    // The stream is returned without its end token so that a test can append the instruction it is
    // about and then call End(). The "no end token" row passes it to the decoder as it stands.
    Stream s(kVs2);
    s.Ins(Op::Dcl, {token::DclUsageToken(kUsagePosition, 0), D(RegType::Input, 0)});
    // Writing oPos is what gives this vs_2_0 shader its position. Without it the stream would
    // itself be invalid, as the "no position" row shows, and rows built on it could be refused for
    // the wrong reason.
    s.Ins(Op::Mov, {D(RegType::RastOut, 0), S(RegType::Input, 0)});
    return s;
}

// ps_2_0: dcl t0; dcl_2d s0; texld r0, t0, s0; mov oC0, r0.
Stream MinimalPs2() {
    Stream s(kPs2);
    // Only bit 31 is set, so the declaration token names no usage and no texture type. That is
    // accepted for a texture coordinate register, while the same token on a sampler is the
    // "sampler without texture type" row. Mask 3 is x (1) plus y (2).
    s.Ins(Op::Dcl, {0x80000000u, D(kTextureReg, 0, 3)});
    s.Ins(Op::Dcl, {token::DclSamplerToken(TextureType::Tex2D), D(RegType::Sampler, 0)});
    // Besides sampling, this fills r0, which the rows appended to this shader then use as their
    // ordinary source operand.
    s.Ins(Op::TexLd, {D(RegType::Temp, 0), S(kTextureReg, 0), S(RegType::Sampler, 0)});
    s.Ins(Op::Mov, {D(RegType::ColorOut, 0), S(RegType::Temp, 0)});
    return s;
}

TEST(Decode, FactsOfTheDemoShaders) {
    // The shader is read from the source tree, so the expectations below are tied to the contents
    // of mesh.vsa: adding an input, an output or a temporary there means changing the numbers
    // here.
    const Program vs = DecodeOk(Assemble(ReadText(SHADER_SOURCE_DIR "/mesh.vsa")));
    EXPECT_FALSE(vs.pixel);
    EXPECT_EQ(vs.major, 2);
    // ASSERT rather than EXPECT, because a wrong size must end the test before the indexing below
    // reads outside the vector.
    ASSERT_EQ(vs.inputs.size(), 3u);
    EXPECT_EQ(vs.inputs[0].semantic, (Semantic{kUsagePosition, 0}));
    EXPECT_EQ(vs.inputs[1].semantic, (Semantic{kUsageTexCoord, 0}));
    EXPECT_EQ(vs.inputs[2].semantic, (Semantic{kUsageColor, 0}));
    EXPECT_EQ(vs.inputs[2].slot, 2);
    // Outputs of vs_2_0 are the registers written, with their implied semantics.
    ASSERT_EQ(vs.outputs.size(), 3u);
    EXPECT_EQ(vs.outputs[0].slot, 0);
    EXPECT_EQ(vs.outputs[0].mask, kFullMask);
    EXPECT_EQ(vs.outputs[1].semantic, (Semantic{kUsageTexCoord, 0}));
    // Mask bits are x = 1, y = 2, z = 4 and w = 8, so 3 says that only .xy of the texture
    // coordinate is written.
    EXPECT_EQ(vs.outputs[1].mask, 3);
    EXPECT_EQ(vs.outputs[2].semantic, (Semantic{kUsageColor, 0}));
    EXPECT_EQ(vs.tempsUsed, 2);

    const Program ps = DecodeOk(Assemble(ReadText(SHADER_SOURCE_DIR "/textured.psa")));
    EXPECT_TRUE(ps.pixel);
    ASSERT_EQ(ps.samplers.size(), 1u);
    EXPECT_EQ(ps.samplers[0].index, 0);
    EXPECT_EQ(ps.samplers[0].type, TextureType::Tex2D);
    EXPECT_EQ(ps.colorOutputsWritten, 1);
    EXPECT_TRUE(ps.usesDerivatives);
    EXPECT_FALSE(ps.usesTexKill);
    EXPECT_FALSE(ps.writesDepth);
}

TEST(Decode, WalksOnlyToTheEndToken) {
    // Anything after the end token is not looked at: the caller may pass a generous bound.
    std::vector<std::uint32_t> tokens = MinimalVs2().End().t;
    // Taken after End() and before the extra tokens, so it counts the end token. With one version
    // token, two instructions of three tokens and the end token it is 8; Decode is then given 10
    // and must still report 8.
    const std::size_t length = tokens.size();
    tokens.push_back(0xDEADBEEF);
    tokens.push_back(0x12345678);
    Program p;
    Error e;
    ASSERT_TRUE(Decode(tokens.data(), tokens.size(), p, e)) << e.Message();
    EXPECT_EQ(p.tokenCount, length);
}

TEST(Decode, DefsFlowAndSubroutinesAreFound) {
    // The call to l7 comes before its label, so resolving it cannot depend on the label having
    // been met already. Registers c10, i2, b1 and o5 are deliberately not number 0, which keeps a
    // register number from passing for a list position.
    const Program p = DecodeOk(Assemble(R"(vs_3_0
        dcl_position v0
        dcl_position o0
        dcl_texcoord3 o5.xy
        def c10, 1, 2, 3, 4
        defi i2, 3, 0, 1, 0
        defb b1, true
        rep i2
          if b1
            call l7
          endif
        endrep
        mov o0, v0
        mov o5.xy, c10
        ret
        label l7
        add r0, r0, c10
        ret
    )"));
    ASSERT_EQ(p.floatDefs.size(), 1u);
    // floatDefSlot is indexed by register number and holds a position in floatDefs: c10 is the
    // only float constant defined, so entry 10 points to position 0.
    EXPECT_EQ(p.floatDefSlot[10], 0);
    EXPECT_EQ(p.floatDefs[0].value[3], 4.0f);
    EXPECT_EQ(p.intDefs[0].value[0], 3);
    EXPECT_TRUE(p.boolDefs[0].value);
    EXPECT_TRUE(p.usesFlowControl);
    ASSERT_EQ(p.subroutines.size(), 1u);
    EXPECT_EQ(p.subroutines[0].label, 7);
    // mainEnd is an index into code, not into the token stream, and it names the closing ret
    // itself rather than the instruction after it. The body of l7 lies beyond it.
    EXPECT_EQ(p.code[std::size_t(p.mainEnd)].op, Op::Ret);
    ASSERT_EQ(p.outputs.size(), 2u);
    // The list is packed: o5 is the second declared output, so it sits at index 1 and carries its
    // register number in slot.
    EXPECT_EQ(p.outputs[1].slot, 5);
    EXPECT_EQ(p.outputs[1].semantic, (Semantic{kUsageTexCoord, 3}));
}

// One row of the table of refused streams. A row should hold a single fault, because Decode
// reports one reason and a second fault could be the one it meets first. The stream is built only
// when the loop reaches the row, so its name is already in the trace by then.
struct Malformed {
    const char* name;
    std::function<std::vector<std::uint32_t>()> build;
    ErrorId expected;
};

// Removes the last `drop` tokens. `drop` must not exceed the size of the stream: the subtraction
// is unsigned and would wrap round to a huge length.
std::vector<std::uint32_t> Cut(std::vector<std::uint32_t> t, std::size_t drop) {
    t.resize(t.size() - drop);
    return t;
}

TEST(Decode, RefusesMalformedStreams) {
    using R = RegType;
    // Rows for vs_3_0 need this token to declare o0 as the position, otherwise they could end in
    // MissingPosition. The lambdas capture it by reference, which holds because the table is used
    // up inside this function.
    const std::uint32_t dclPos = token::DclUsageToken(kUsagePosition, 0);
    const std::vector<Malformed> cases = {
        {"empty stream", [] { return std::vector<std::uint32_t>{}; }, ErrorId::Truncated},
        {"version only", [&] { return std::vector<std::uint32_t>{kVs2}; }, ErrorId::Truncated},
        {"not a version", [] { return std::vector<std::uint32_t>{0x12340200, kEndToken}; }, ErrorId::BadVersion},
        {"vs_1_1", [] { return std::vector<std::uint32_t>{0xFFFE0101, kEndToken}; }, ErrorId::UnsupportedVersion},
        {"ps_2_x", [] { return std::vector<std::uint32_t>{0xFFFF0201, kEndToken}; }, ErrorId::UnsupportedVersion},
        {"ps_4_0", [] { return std::vector<std::uint32_t>{0xFFFF0400, kEndToken}; }, ErrorId::UnsupportedVersion},
        {"no end token", [] { return MinimalVs2().t; }, ErrorId::Truncated},
        {"instruction cut short", [] { return Cut(MinimalVs2().t, 1); }, ErrorId::Truncated},
        {"unknown opcode", [] { return MinimalVs2().Raw(token::Instruction(0x77, 0, 0, false)).End().t; },
         ErrorId::UnknownOpcode},
        {"ps_1_x opcode", [] { return MinimalPs2().Ins(Op(0x43), {D(R::Temp, 0), S(R::Temp, 0)}).End().t; },
         ErrorId::UnknownOpcode},
        {"lit in a pixel shader",
         [] { return MinimalPs2().Ins(Op::Lit, {D(R::Temp, 1), S(R::Temp, 0)}).End().t; }, ErrorId::OpcodeNotInModel},
        {"dsx in ps_2_0", [] { return MinimalPs2().Ins(Op::Dsx, {D(R::Temp, 1), S(R::Temp, 0)}).End().t; },
         ErrorId::OpcodeNotInModel},
        {"loop in ps_2_0", [] { return MinimalPs2().Ins(Op::EndLoop, {}).End().t; }, ErrorId::OpcodeNotInModel},
        {"length field too long",
         [] {
             // A mov takes two parameters, but the length field says 3 and three tokens really
             // follow. The stream therefore stays in step and is long enough, leaving the mismatch
             // with the opcode as the only fault.
             Stream s = MinimalVs2();
             s.t.push_back(token::Instruction(std::uint32_t(Op::Mov), 0, 3, false));
             s.t.push_back(D(R::Temp, 0));
             s.t.push_back(S(R::Input, 0));
             s.t.push_back(S(R::Input, 0));
             return s.End().t;
         },
         ErrorId::BadLength},
        {"length field too short",
         [] {
             // The reverse case: add needs a destination and two sources, three tokens, while both
             // the field and the stream supply two.
             Stream s = MinimalVs2();
             s.t.push_back(token::Instruction(std::uint32_t(Op::Add), 0, 2, false));
             s.t.push_back(D(R::Temp, 0));
             s.t.push_back(S(R::Input, 0));
             return s.End().t;
         },
         ErrorId::BadLength},
        {"length past the buffer",
         [] {
             Stream s = MinimalVs2();
             // The field claims 15 parameters with one token left. That is also the wrong length
             // for a mov, so expecting Truncated fixes the order of the checks: the bound of the
             // buffer comes before the length the opcode wants.
             s.t.push_back(token::Instruction(std::uint32_t(Op::Mov), 0, 15, false));
             s.t.push_back(D(R::Temp, 0));
             return s.t;
         },
         ErrorId::Truncated},
        {"r12 in vs_2_0", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 12), S(R::Input, 0)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"r32 in vs_3_0",
         [&] {
             // The register rows use the first number past the limit, here r32 where r0 to r31
             // exist, so a check that is off by one is caught.
             return Stream(kVs3).Ins(Op::Dcl, {dclPos, D(R::Output, 0)}).Ins(Op::Mov, {D(R::Temp, 32), S(R::Temp, 0)}).End().t;
         },
         ErrorId::RegisterOutOfRange},
        {"c256 in a vertex shader", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Const, 256)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"c32 in ps_2_0", [] { return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Const, 32)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"c224 in ps_3_0", [] { return Stream(kPs3).Ins(Op::Mov, {D(R::ColorOut, 0), S(R::Const, 224)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"s16", [] { return MinimalPs2().Ins(Op::Dcl, {token::DclSamplerToken(TextureType::Tex2D), D(R::Sampler, 16)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"oT8", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Output, 8), S(R::Input, 0)}).End().t; },
         ErrorId::RegisterOutOfRange},
        {"sampler as an arithmetic source",
         [] { return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Sampler, 0)}).End().t; }, ErrorId::BadRegisterType},
        {"oPos in a pixel shader", [] { return MinimalPs2().Ins(Op::Mov, {D(R::RastOut, 0), S(R::Temp, 0)}).End().t; },
         ErrorId::BadRegisterType},
        {"writing an input", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Input, 0), S(R::Input, 0)}).End().t; },
         ErrorId::BadRegisterType},
        {"legacy constant type",
         [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Const2, 0)}).End().t; }, ErrorId::BadRegisterType},
        {"comment past the end", [] { return MinimalVs2().Raw(token::Comment(100)).Raw(0).End().t; },
         ErrorId::CommentTooLong},
        {"comment of the largest size", [] { return MinimalVs2().Raw(token::Comment(0x7FFF)).t; }, ErrorId::CommentTooLong},
        {"comment with bit 31", [] { return MinimalVs2().Raw(0x8001FFFE).Raw(0).End().t; }, ErrorId::BadComment},
        {"parameter without bit 31",
         [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0) & 0x7FFFFFFF, S(R::Input, 0)}).End().t; },
         ErrorId::BadParameterToken},
        {"undeclared input", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Input, 5)}).End().t; },
         ErrorId::UndeclaredRegister},
        {"undeclared sampler",
         [] { return MinimalPs2().Ins(Op::TexLd, {D(R::Temp, 0), S(kTextureReg, 0), S(R::Sampler, 3)}).End().t; },
         ErrorId::UndeclaredRegister},
        {"input declared twice", [&] { return MinimalVs2().Ins(Op::Dcl, {dclPos, D(R::Input, 1)}).End().t; },
         ErrorId::DuplicateDeclaration},
        {"sampler without texture type",
         [] { return MinimalPs2().Ins(Op::Dcl, {0x80000000u, D(R::Sampler, 1)}).End().t; }, ErrorId::BadDeclaration},
        {"usage 20", [] { return MinimalVs2().Ins(Op::Dcl, {token::DclUsageToken(20, 0), D(R::Input, 3)}).End().t; },
         ErrorId::BadDeclaration},
        {"else without if", [] { return MinimalVs2().Ins(Op::Else, {}).End().t; }, ErrorId::BadFlowControl},
        {"endloop without loop", [] { return MinimalVs2().Ins(Op::EndLoop, {}).End().t; }, ErrorId::BadFlowControl},
        {"if not closed", [] { return MinimalVs2().Ins(Op::If, {S(R::ConstBool, 0)}).End().t; }, ErrorId::BadFlowControl},
        {"break outside a loop",
         [&] { return Stream(kVs3).Ins(Op::Dcl, {dclPos, D(R::Output, 0)}).Ins(Op::Break, {}).End().t; },
         ErrorId::BadFlowControl},
        {"code after ret", [] { return MinimalVs2().Ins(Op::Ret, {}).Ins(Op::Nop, {}).End().t; }, ErrorId::BadFlowControl},
        {"call to a missing label", [] { return MinimalVs2().Ins(Op::Call, {S(R::Label, 3)}).End().t; },
         ErrorId::UndefinedLabel},
        {"label defined twice",
         [] {
             // The first ret closes the main program, since only a label may follow it, and each
             // label body ends in its own ret. That leaves the repeated l1 as the only thing to
             // refuse.
             return MinimalVs2().Ins(Op::Ret, {}).Ins(Op::Label, {S(R::Label, 1)}).Ins(Op::Ret, {}).Ins(Op::Label, {S(R::Label, 1)}).Ins(Op::Ret, {}).End().t;
         },
         ErrorId::DuplicateLabel},
        {"five nested reps",
         [] {
             // All five reps are closed again, so the refusal comes from the depth and not from an
             // open block, which would be BadFlowControl.
             Stream s = MinimalVs2();
             for (int i = 0; i < 5; ++i) s.Ins(Op::Rep, {S(R::ConstInt, 0)});
             for (int i = 0; i < 5; ++i) s.Ins(Op::EndRep, {});
             return s.End().t;
         },
         ErrorId::TooDeeplyNested},
        {"no position", [] { return Stream(kVs2).Ins(Op::Mov, {D(R::Output, 0), S(R::Const, 0)}).End().t; },
         ErrorId::MissingPosition},
        {"vs_3_0 without dcl_position o#", [] { return Stream(kVs3).Ins(Op::Nop, {}).End().t; }, ErrorId::MissingPosition},
        {"comparison code 7",
         [&] {
             // The trailing 7 is the control value of the instruction. Comparisons run from 1 to
             // 6, as the mnemonic test below uses them, so 7 is the first value above them. The
             // row uses vs_3_0 because predicates are refused in vs_2_0.
             return Stream(kVs3).Ins(Op::Dcl, {dclPos, D(R::Output, 0)}).Ins(Op::SetP, {D(R::Predicate, 0), S(R::Temp, 0), S(R::Temp, 1)}, 7).End().t;
         },
         ErrorId::BadComparison},
        {"control bits on add",
         [] { return MinimalVs2().Ins(Op::Add, {D(R::Temp, 0), S(R::Input, 0), S(R::Input, 0)}, 1).End().t; },
         ErrorId::BadInstructionToken},
        {"predicate in vs_2_0",
         [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Predicate, 0), S(R::Input, 0)}, 0, true).End().t; },
         ErrorId::BadPredicate},
        {"abs modifier in ps_2_0",
         [] { return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Temp, 0, kIdentitySwizzle, SrcMod::Abs)}).End().t; },
         ErrorId::BadModifier},
        {"bias modifier",
         [] { return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0), S(R::Temp, 0, kIdentitySwizzle, SrcMod::Bias)}).End().t; },
         ErrorId::BadModifier},
        {"shift scale", [] { return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0) | (1u << 24), S(R::Temp, 0)}).End().t; },
         ErrorId::BadModifier},
        {"empty write mask", [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0, 0), S(R::Input, 0)}).End().t; },
         ErrorId::BadWriteMask},
        {"sincos into .z",
         [] {
             // Mask 4 is z alone, which sincos cannot write. The rest is well formed: swizzle 0
             // repeats x in all four components, giving the scalar source, and c0 and c1 are the
             // two extra constants of the shader model 2 form.
             return MinimalVs2().Ins(Op::SinCos, {D(R::Temp, 0, 4), S(R::Input, 0, 0), S(R::Const, 0), S(R::Const, 1)}).End().t;
         },
         ErrorId::BadWriteMask},
        {"relative address in ps_2_0",
         [] {
             // The final true marks the operand as relatively addressed, and the S(R::Loop, 0)
             // token after it names the address register. Both are present, so the model is what
             // rules this out; the next row leaves the second token away and fails on length
             // instead.
             return MinimalPs2().Ins(Op::Mov, {D(R::Temp, 0), token::Source(R::Const, 0, kIdentitySwizzle, SrcMod::None, true),
                                               S(R::Loop, 0)}).End().t;
         },
         ErrorId::BadRelativeAddress},
        {"relative token missing",
         [] { return MinimalVs2().Ins(Op::Mov, {D(R::Temp, 0), token::Source(R::Const, 0, kIdentitySwizzle, SrcMod::None, true)}).End().t; },
         ErrorId::BadLength},
    };
    for (const Malformed& c : cases) {
        // Puts the name of the row into the failure messages, which would otherwise point to the
        // same few lines for the whole table.
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(DecodeExact(c.build(), error));
        // Comparing names rather than ids makes a failure print readable reasons, and the
        // std::string on one side makes this a comparison of text.
        EXPECT_EQ(ErrorName(error.id), std::string(ErrorName(c.expected))) << error.Message();
        EXPECT_FALSE(error.Message().empty());
    }
    Error error;
    Program p;
    // Calls Decode directly because DecodeExact always supplies a buffer. The length of 10 shows
    // that the pointer is checked before the length is believed.
    EXPECT_FALSE(Decode(nullptr, 10, p, error));
    EXPECT_EQ(error.id, ErrorId::NullStream);
}

// Every prefix of valid streams, and single-token corruptions of them, are refused or accepted
// without a read outside the given tokens.
TEST(Decode, SurvivesTruncationAndCorruption) {
    // The third stream adds what the demo files need not contain: a loop, relative addressing, a
    // break with a comparison and a predicated mov. Cuts and corruptions then also fall inside
    // those longer operand forms.
    const std::vector<std::vector<std::uint32_t>> streams = {
        Assemble(ReadText(SHADER_SOURCE_DIR "/mesh.vsa")),
        Assemble(ReadText(SHADER_SOURCE_DIR "/textured.psa")),
        Assemble("vs_3_0\ndcl_position v0\ndcl_position o0\ndefi i0, 2, 0, 1, 0\nloop aL, i0\n"
                 "mov r0, c[aL + 2]\nbreak_gt r0.x, c0.x\nendloop\n(p0.y) mov o0, v0\n"),
    };
    // A fixed list rather than random values, so a failure repeats with the same stream, position
    // and value.
    const std::uint32_t corruptions[] = {0, 0xFFFFFFFF, 0x80000000, 0x0000FFFE, 0x7FFFFFFE, 0x0F000001, 0x9000FFFF};
    for (const auto& stream : streams) {
        // n stops one short of the full size, which would be a valid stream. The longest prefix
        // lacks only the end token and the shortest is empty; all of them have to be refused.
        for (std::size_t n = 0; n < stream.size(); ++n) {
            Error error;
            EXPECT_FALSE(DecodeExact(std::vector<std::uint32_t>(stream.begin(), stream.begin() + long(n)), error)) << n;
        }
        for (std::size_t i = 0; i < stream.size(); ++i)
            for (std::uint32_t value : corruptions) {
                // A fresh copy for each value keeps the corruption to a single token.
                std::vector<std::uint32_t> copy = stream;
                copy[i] = value;
                Error error;
                // The result is ignored on purpose: some replacements, such as a new value inside
                // a defi, can leave a stream that is still valid. What counts here is that the
                // call returns without a bad read.
                DecodeExact(copy, error);
                std::string text;
                // Runs even when Decode has just refused the same tokens, so Disassemble has to
                // cope with a malformed stream without help from its caller.
                Disassemble(copy.data(), copy.size(), text, error);
            }
    }
}

TEST(Disassemble, RoundTripsThroughTheAssembler) {
    const std::string source = R"(ps_3_0
        dcl_texcoord0 v0.xy
        dcl_color1 v1
        dcl vPos.xy
        dcl vFace
        dcl_2d s0
        dcl_cube s1
        def c0, 0.5, -1, 2.25, 0
        defi i0, 4, 1, 2, 0
        defb b0, false
        texld r0, v0, s0
        texldp r1, v0, s0
        texldb r1, v0, s0
        texldl r2, v0, s1
        texldd_pp r3, v0, s1.xzyw, c0, c0
        mad_sat r0.xyz, -r0_abs.x, c0.zwxy, v1
        setp_ge p0.xy, r0, c0
        (!p0.y) mov r0.w, c0.y
        if_lt r0.x, c0.y
          texkill r0
        else
          dsx r4, r0
          dsy r5, r0.yzww
        endif
        loop aL, i0
          add r6, r6, c[aL + 1]
          breakp !p0.x
        endloop
        if !b0
          call l2
        endif
        cmp oC0, r0, r1, c0.x
        mov oDepth, c0.x
        ret
        label l2
        dp2add r7.x, r0, c0, c0.w
        ret
    )";
    // The comparison is between tokens, not texts: source to tokens, tokens to text, and that text
    // to tokens again. The disassembler is thus free to choose its own spacing and spelling as
    // long as the meaning survives.
    const std::vector<std::uint32_t> first = Assemble(source);
    std::string text;
    Error error;
    ASSERT_TRUE(Disassemble(first.data(), first.size(), text, error)) << error.Message();
    const std::vector<std::uint32_t> second = Assemble(text);
    // Same code; the constant tables (both empty) are alike too.
    EXPECT_EQ(first, second) << text;
    // The round trip alone would miss a mistake that assembler and disassembler share, so a few
    // lines are also checked as literal text.
    EXPECT_NE(text.find("mad_sat r0.xyz, -r0_abs.x, c0.zwxy, v1"), std::string::npos) << text;
    EXPECT_NE(text.find("(!p0.y) mov r0.w, c0.y"), std::string::npos) << text;
    // Here the spelling changes: the source says c[aL + 1] and the output c1[aL]. The assembler
    // must accept both and produce the same tokens for them.
    EXPECT_NE(text.find("add r6, r6, c1[aL]"), std::string::npos) << text;
}

TEST(OpcodeTable, NamesAndCodesAreUnique) {
    int count = 0;
    const OpInfo* ops = AllOps(&count);
    for (int i = 0; i < count; ++i) {
        // Comparing addresses is what proves uniqueness. If two rows shared an opcode, the lookup
        // could return only one of them and the other row would fail; the name check below works
        // the same way.
        EXPECT_EQ(FindOp(ops[i].opcode), &ops[i]) << ops[i].name;
        EXPECT_EQ(FindOpByName(ops[i].name), &ops[i]) << ops[i].name;
        EXPECT_NE(ops[i].models, 0) << ops[i].name;
    }
    EXPECT_EQ(FindOp(0xFFFF), nullptr);
    EXPECT_EQ(FindOp(0x45), nullptr);
}

// What Mnemonic writes, FindOpByMnemonic reads back to the same row and control bits.
TEST(OpcodeTable, MnemonicsReadBackToTheirRow) {
    int count = 0;
    const OpInfo* ops = AllOps(&count);
    for (int i = 0; i < count; ++i) {
        const OpInfo& info = ops[i];
        // The control values that are legal for the row. Comparing instructions leave out 0, since
        // they have no spelling without a comparison, and texld has three: plain, projected and
        // biased.
        std::vector<std::uint32_t> controls = {0};
        if (info.flags & kCompare) controls = {1, 2, 3, 4, 5, 6};
        if (info.op == Op::TexLd) controls = {0, kTexLdProject, kTexLdBias};
        for (const std::uint32_t control : controls) {
            const std::string text = Mnemonic(info, control);
            // Splits "break_lt" into "break" and "lt". Without an underscore, npos makes substr
            // keep the whole text and the comparison stays 0. An opcode name with an underscore of
            // its own would be split here too.
            const std::size_t underscore = text.find('_');
            const int compare = underscore == std::string::npos ? 0 : CompareFromName(text.c_str() + underscore + 1);
            // 99 is none of the control values tried, so a lookup that returns the right row but
            // forgets to write the control bits still fails.
            std::uint32_t found = 99;
            EXPECT_EQ(FindOpByMnemonic(text.substr(0, underscore), compare, &found), &info) << text;
            EXPECT_EQ(found, control) << text;
        }
        if (info.layout != Layout::Plain) {
            EXPECT_EQ(info.slots, 0) << info.name << ": a declaration takes no slot";
        }
    }
    // Fixed spellings, because the loop above only shows that writer and reader agree with each
    // other. Code 4 is "lt", and the suffix goes on "break", not on the table name.
    EXPECT_EQ(Mnemonic(InfoOf(Op::BreakC), 4), "break_lt");
    EXPECT_EQ(Mnemonic(InfoOf(Op::TexLd), kTexLdBias), "texldb");
    // The table names of ifc and breakc are not spellings, setp needs its comparison and mov takes none.
    std::uint32_t control = 0;
    // FindOpByName accepts ifc and breakc, as the first table test needs, but FindOpByMnemonic
    // must not, with or without a comparison. The pairs also cover a comparison that is missing
    // (setp with 0) and one that is not wanted (mov with 1).
    for (const auto& wrong : std::vector<std::pair<const char*, int>>{{"ifc", 0}, {"ifc", 1}, {"breakc", 2}, {"setp", 0}, {"mov", 1}}) {
        EXPECT_EQ(FindOpByMnemonic(wrong.first, wrong.second, &control), nullptr) << wrong.first << " " << wrong.second;
    }
}

}  // namespace
}  // namespace shadertest
