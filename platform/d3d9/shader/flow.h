// Flow control as every runner of a program follows it: lane masks through if, ifc, else and endif;
// loop and rep with their counts and aL; break, breakc and breakp; call and callnz to kMaxCallDepth;
// and the budget of executed instructions. The interpreter, the kernels' runner (conditions per lane)
// and the trace Bind makes (conditions on constants) walk their programs with it, so they take the
// same paths. Each brings a machine with the state and the work that are its own:
//
//   std::uint32_t& Exec();  int& LoopCounter();  int& Executed();   the running lanes, aL, the count
//   void Begin(int pc, const Instruction& in);   before each instruction counted, flow included
//   std::uint32_t Condition(int pc, const Source& s);   lanes where b#, p0, !b# or !p0 holds
//   std::uint32_t Compare(int pc, const Instruction& in);   lanes where ifc's or breakc's test holds
//   std::int32_t IntConstant(int n, int component);   i# as the program reads it
//   void Run(int pc, const Instruction& in);   any other instruction, with some lane running
#pragma once

#include <cstdint>

#include "d3d9/shader/execute.h"

namespace standin::shader {

// Runs code[begin, end) of `p` on `m`; false when the budget ran out.
template <class Machine>
bool RunFlow(Machine& m, const Program& p, int begin, int end, int depth) {
    struct IfFrame {
        std::uint32_t saved, cond;
    };
    struct LoopFrame {
        std::uint32_t saved, broken;
        int iteration, count, step, savedAL;
    };
    IfFrame ifs[kMaxIfDepth];
    LoopFrame loops[kMaxLoopDepth];
    int ifTop = 0, loopTop = 0;
    auto broken = [&]() { return loopTop ? loops[loopTop - 1].broken : 0u; };
    std::uint32_t& exec = m.Exec();
    int& aL = m.LoopCounter();
    int& executed = m.Executed();
    for (int pc = begin; pc < end;) {
        if (++executed > kMaxExecutedInstructions) return false;
        const Instruction& in = p.code[std::size_t(pc)];
        m.Begin(pc, in);
        switch (in.op) {
        case Op::If:
        case Op::IfC: {
            if (!exec) {
                pc = in.end + 1;
                continue;
            }
            const std::uint32_t cond = in.op == Op::If ? m.Condition(pc, in.src[0]) : m.Compare(pc, in);
            if (ifTop == kMaxIfDepth) return false;  // the validator keeps within it
            ifs[ifTop++] = {exec, cond};
            exec &= cond;
            if (!exec) {
                pc = in.match;  // else or endif decides what runs next
                continue;
            }
            break;
        }
        case Op::Else: {
            if (!ifTop) return false;
            const IfFrame& f = ifs[ifTop - 1];
            exec = f.saved & ~f.cond & ~broken();
            if (!exec) {
                pc = in.match;
                continue;
            }
            break;
        }
        case Op::EndIf:
            if (!ifTop) return false;
            exec = ifs[--ifTop].saved & ~broken();
            break;
        case Op::Loop:
        case Op::Rep: {
            const bool loop = in.op == Op::Loop;
            const int n = in.src[loop ? 1 : 0].index;
            const int count = LoopCount(m.IntConstant(n, 0));
            if (!exec || count == 0) {
                pc = in.match + 1;
                continue;
            }
            if (loopTop == kMaxLoopDepth) return false;
            loops[loopTop++] = {exec, 0, 0, count, loop ? m.IntConstant(n, 2) : 0, aL};
            if (loop) aL = ClampIndex(m.IntConstant(n, 1));
            break;
        }
        case Op::EndLoop:
        case Op::EndRep: {
            if (!loopTop) return false;
            LoopFrame& f = loops[loopTop - 1];
            exec = f.saved & ~f.broken;
            if (++f.iteration < f.count && exec) {
                if (in.op == Op::EndLoop) aL = ClampIndex(std::int64_t(aL) + f.step);
                pc = in.match + 1;
                continue;
            }
            exec = f.saved;
            aL = f.savedAL;
            --loopTop;
            break;
        }
        case Op::Break:
            if (loopTop) loops[loopTop - 1].broken |= exec;
            exec = 0;
            break;
        case Op::BreakC:
        case Op::BreakP: {
            if (!exec || !loopTop) break;
            const std::uint32_t cond = (in.op == Op::BreakC ? m.Compare(pc, in) : m.Condition(pc, in.src[0])) & exec;
            loops[loopTop - 1].broken |= cond;
            exec &= ~cond;
            break;
        }
        case Op::Call:
        case Op::CallNz: {
            if (!exec || depth >= kMaxCallDepth) break;
            const std::uint32_t saved = exec;
            if (in.op == Op::CallNz) exec &= m.Condition(pc, in.src[1]);
            if (exec) {
                const Program::Subroutine* sub = p.FindSubroutine(in.src[0].index);
                if (sub && !RunFlow(m, p, sub->begin, sub->end, depth + 1)) return false;
            }
            exec = saved;
            break;
        }
        case Op::Ret:
        case Op::Label: return true;  // bodies end before these
        case Op::Nop: break;
        default:
            if (exec) m.Run(pc, in);
            break;
        }
        ++pc;
    }
    return true;
}

}  // namespace standin::shader
