// The Dhrystone 2.1 benchmark (C version) as published: eight procedures and
// three functions over two global records, with a driver that runs a fixed
// number of passes and prints the rates on standard output. The procedures
// are kept out of line, as the published two-file build keeps them.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgmt/DebugCommands.h"
#include "platform/OSWrappers.h"

namespace {

enum Enumeration
{
    Ident_1,
    Ident_2,
    Ident_3,
    Ident_4,
    Ident_5
};

using One_Thirty = int;
using One_Fifty = int;
using Capital_Letter = char;
using Boolean = int;
using Str_30 = char[31];
using Arr_1_Dim = int[50];
using Arr_2_Dim = int[50][50];

struct Rec_Type
{
    Rec_Type* Ptr_Comp;
    Enumeration Discr;
    union
    {
        struct
        {
            Enumeration Enum_Comp;
            int Int_Comp;
            char Str_Comp[31];
        } var_1;
        struct
        {
            Enumeration E_Comp_2;
            char Str_2_Comp[31];
        } var_2;
        struct
        {
            char Ch_1_Comp;
            char Ch_2_Comp;
        } var_3;
    } variant;
};
using Rec_Pointer = Rec_Type*;

constexpr int kNumberOfRuns = 4000000;
constexpr uint64_t kTooSmallUs = 2000000;

Rec_Pointer Ptr_Glob;
Rec_Pointer Next_Ptr_Glob;
int Int_Glob;
Boolean Bool_Glob;
char Ch_1_Glob;
char Ch_2_Glob;
Arr_1_Dim Arr_1_Glob;
Arr_2_Dim Arr_2_Glob;

#define DHRY_PROC __attribute__((noinline))

DHRY_PROC Enumeration Func_1(Capital_Letter Ch_1_Par_Val, Capital_Letter Ch_2_Par_Val);
DHRY_PROC Boolean Func_3(Enumeration Enum_Par_Val);
DHRY_PROC void Proc_3(Rec_Pointer* Ptr_Ref_Par);
DHRY_PROC void Proc_6(Enumeration Enum_Val_Par, Enumeration* Enum_Ref_Par);
DHRY_PROC void Proc_7(One_Fifty Int_1_Par_Val, One_Fifty Int_2_Par_Val, One_Fifty* Int_Par_Ref);

DHRY_PROC void Proc_1(Rec_Pointer Ptr_Val_Par)
{
    Rec_Pointer Next_Record = Ptr_Val_Par->Ptr_Comp;
    *Ptr_Val_Par->Ptr_Comp = *Ptr_Glob;
    Ptr_Val_Par->variant.var_1.Int_Comp = 5;
    Next_Record->variant.var_1.Int_Comp = Ptr_Val_Par->variant.var_1.Int_Comp;
    Next_Record->Ptr_Comp = Ptr_Val_Par->Ptr_Comp;
    Proc_3(&Next_Record->Ptr_Comp);
    if (Next_Record->Discr == Ident_1) {
        Next_Record->variant.var_1.Int_Comp = 6;
        Proc_6(Ptr_Val_Par->variant.var_1.Enum_Comp, &Next_Record->variant.var_1.Enum_Comp);
        Next_Record->Ptr_Comp = Ptr_Glob->Ptr_Comp;
        Proc_7(Next_Record->variant.var_1.Int_Comp, 10, &Next_Record->variant.var_1.Int_Comp);
    } else {
        *Ptr_Val_Par = *Ptr_Val_Par->Ptr_Comp;
    }
}

DHRY_PROC void Proc_2(One_Fifty* Int_Par_Ref)
{
    One_Fifty Int_Loc = *Int_Par_Ref + 10;
    Enumeration Enum_Loc = Ident_2;
    do {
        if (Ch_1_Glob == 'A') {
            Int_Loc -= 1;
            *Int_Par_Ref = Int_Loc - Int_Glob;
            Enum_Loc = Ident_1;
        }
    } while (Enum_Loc != Ident_1);
}

DHRY_PROC void Proc_3(Rec_Pointer* Ptr_Ref_Par)
{
    if (Ptr_Glob != nullptr)
        *Ptr_Ref_Par = Ptr_Glob->Ptr_Comp;
    Proc_7(10, Int_Glob, &Ptr_Glob->variant.var_1.Int_Comp);
}

DHRY_PROC void Proc_4()
{
    const Boolean Bool_Loc = Ch_1_Glob == 'A';
    Bool_Glob = Bool_Loc | Bool_Glob;
    Ch_2_Glob = 'B';
}

DHRY_PROC void Proc_5()
{
    Ch_1_Glob = 'A';
    Bool_Glob = false;
}

DHRY_PROC void Proc_6(Enumeration Enum_Val_Par, Enumeration* Enum_Ref_Par)
{
    *Enum_Ref_Par = Enum_Val_Par;
    if (!Func_3(Enum_Val_Par))
        *Enum_Ref_Par = Ident_4;
    switch (Enum_Val_Par) {
    case Ident_1:
        *Enum_Ref_Par = Ident_1;
        break;
    case Ident_2:
        *Enum_Ref_Par = Int_Glob > 100 ? Ident_1 : Ident_4;
        break;
    case Ident_3:
        *Enum_Ref_Par = Ident_2;
        break;
    case Ident_4:
        break;
    case Ident_5:
        *Enum_Ref_Par = Ident_3;
        break;
    }
}

DHRY_PROC void Proc_7(One_Fifty Int_1_Par_Val, One_Fifty Int_2_Par_Val, One_Fifty* Int_Par_Ref)
{
    const One_Fifty Int_Loc = Int_1_Par_Val + 2;
    *Int_Par_Ref = Int_2_Par_Val + Int_Loc;
}

DHRY_PROC void Proc_8(Arr_1_Dim& Arr_1_Par_Ref, Arr_2_Dim& Arr_2_Par_Ref, int Int_1_Par_Val, int Int_2_Par_Val)
{
    const One_Fifty Int_Loc = Int_1_Par_Val + 5;
    Arr_1_Par_Ref[Int_Loc] = Int_2_Par_Val;
    Arr_1_Par_Ref[Int_Loc + 1] = Arr_1_Par_Ref[Int_Loc];
    Arr_1_Par_Ref[Int_Loc + 30] = Int_Loc;
    for (One_Fifty Int_Index = Int_Loc; Int_Index <= Int_Loc + 1; ++Int_Index)
        Arr_2_Par_Ref[Int_Loc][Int_Index] = Int_Loc;
    Arr_2_Par_Ref[Int_Loc][Int_Loc - 1] += 1;
    Arr_2_Par_Ref[Int_Loc + 20][Int_Loc] = Arr_1_Par_Ref[Int_Loc];
    Int_Glob = 5;
}

DHRY_PROC Enumeration Func_1(Capital_Letter Ch_1_Par_Val, Capital_Letter Ch_2_Par_Val)
{
    const Capital_Letter Ch_1_Loc = Ch_1_Par_Val;
    const Capital_Letter Ch_2_Loc = Ch_1_Loc;
    if (Ch_2_Loc != Ch_2_Par_Val)
        return Ident_1;
    Ch_1_Glob = Ch_1_Loc;
    return Ident_2;
}

DHRY_PROC Boolean Func_2(const Str_30& Str_1_Par_Ref, const Str_30& Str_2_Par_Ref)
{
    One_Thirty Int_Loc = 2;
    Capital_Letter Ch_Loc = 'A';
    while (Int_Loc <= 2) {
        if (Func_1(Str_1_Par_Ref[Int_Loc], Str_2_Par_Ref[Int_Loc + 1]) == Ident_1) {
            Ch_Loc = 'A';
            Int_Loc += 1;
        }
    }
    if (Ch_Loc >= 'W' && Ch_Loc < 'Z')
        Int_Loc = 7;
    if (Ch_Loc == 'R')
        return true;
    if (std::strcmp(Str_1_Par_Ref, Str_2_Par_Ref) > 0) {
        Int_Loc += 7;
        Int_Glob = Int_Loc;
        return true;
    }
    return false;
}

DHRY_PROC Boolean Func_3(Enumeration Enum_Par_Val)
{
    const Enumeration Enum_Loc = Enum_Par_Val;
    return Enum_Loc == Ident_3;
}

} // namespace

int dhrymain()
{
    One_Fifty Int_1_Loc = 0;
    One_Fifty Int_2_Loc = 0;
    One_Fifty Int_3_Loc = 0;
    Enumeration Enum_Loc = Ident_1;
    Str_30 Str_1_Loc;
    Str_30 Str_2_Loc;

    Next_Ptr_Glob = static_cast<Rec_Pointer>(std::calloc(1, sizeof(Rec_Type)));
    Ptr_Glob = static_cast<Rec_Pointer>(std::calloc(1, sizeof(Rec_Type)));
    if (Next_Ptr_Glob == nullptr || Ptr_Glob == nullptr) {
        std::free(Next_Ptr_Glob);
        std::free(Ptr_Glob);
        std::printf("Dhrystone: no memory for its records\n");
        return -1;
    }
    Ptr_Glob->Ptr_Comp = Next_Ptr_Glob;
    Ptr_Glob->Discr = Ident_1;
    Ptr_Glob->variant.var_1.Enum_Comp = Ident_3;
    Ptr_Glob->variant.var_1.Int_Comp = 40;
    std::strcpy(Ptr_Glob->variant.var_1.Str_Comp, "DHRYSTONE PROGRAM, SOME STRING");
    std::strcpy(Str_1_Loc, "DHRYSTONE PROGRAM, 1'ST STRING");
    Arr_2_Glob[8][7] = 10;

    std::printf("\n");
    std::printf("Dhrystone Benchmark, Version 2.1 (Language: C)\n");
    std::printf("\n");
    std::printf("Execution starts, %d runs through Dhrystone\n", kNumberOfRuns);

    const uint64_t begin = getTimebase();
    for (int Run_Index = 1; Run_Index <= kNumberOfRuns; ++Run_Index) {
        Proc_5();
        Proc_4();
        Int_1_Loc = 2;
        Int_2_Loc = 3;
        std::strcpy(Str_2_Loc, "DHRYSTONE PROGRAM, 2'ND STRING");
        Enum_Loc = Ident_2;
        Bool_Glob = !Func_2(Str_1_Loc, Str_2_Loc);
        while (Int_1_Loc < Int_2_Loc) {
            Int_3_Loc = 5 * Int_1_Loc - Int_2_Loc;
            Proc_7(Int_1_Loc, Int_2_Loc, &Int_3_Loc);
            Int_1_Loc += 1;
        }
        Proc_8(Arr_1_Glob, Arr_2_Glob, Int_1_Loc, Int_3_Loc);
        Proc_1(Ptr_Glob);
        for (Capital_Letter Ch_Index = 'A'; Ch_Index <= Ch_2_Glob; ++Ch_Index) {
            if (Enum_Loc == Func_1(Ch_Index, 'C')) {
                Proc_6(Ident_1, &Enum_Loc);
                std::strcpy(Str_2_Loc, "DHRYSTONE PROGRAM, 3'RD STRING");
                Int_2_Loc = Run_Index;
                Int_Glob = Run_Index;
            }
        }
        Int_2_Loc = Int_2_Loc * Int_1_Loc;
        Int_1_Loc = Int_2_Loc / Int_3_Loc;
        Int_2_Loc = 7 * (Int_2_Loc - Int_3_Loc) - Int_1_Loc;
        Proc_2(&Int_1_Loc);
    }
    const uint64_t end = getTimebase();

    std::printf("Execution ends\n");
    std::printf("\n");
    const unsigned long long us = (end - begin) / timebase_us();
    if (us < kTooSmallUs) {
        std::printf("Measured time (%llu us) too small to obtain meaningful results\n", us);
        std::printf("Please increase number of runs from %d\n", kNumberOfRuns);
    } else {
        std::printf("Register option selected?  NO\n");
        std::printf("Total runtime:                              ");
        std::printf("%llu us\n", us);
        std::printf("Microseconds for one run through Dhrystone: ");
        std::printf("%llu\n", us / kNumberOfRuns);
        std::printf("Dhrystones per Second:                      ");
        std::printf("%llu\n", static_cast<unsigned long long>(kNumberOfRuns) * 1000000 / us);
    }
    std::printf("\n");
    std::fflush(stdout);
    std::free(Next_Ptr_Glob);
    std::free(Ptr_Glob);
    Next_Ptr_Glob = Ptr_Glob = nullptr;
    return 0;
}
