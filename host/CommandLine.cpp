// Parsing of a command's words and of typed machine paths.
#include "host/CommandLine.h"

#include <algorithm>

namespace quillbox
{

// Turns a command's words into declared options and operands, and a typed machine path into one
// normal form. ParseArguments fills the list that Has, Value and Values then scan by exact name,
// dashes included, so a name that was not given yields nothing rather than an error. Both parsers
// report a mistake as FALSE plus a sentence for the caller to show.
BOOL PARSED_ARGS::Has(const std::string& strName) const
{
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& option) { return option.first == strName; });
}

std::string PARSED_ARGS::Value(const std::string& strName) const
{
    // Stays empty for an absent option as well as for a flag; Has tells the two apart.
    std::string strValue;
    for (const auto& option : options)
    {
        if (option.first == strName)
        {
            strValue = option.second;
        }
    }
    return strValue;
}

std::vector<std::string> PARSED_ARGS::Values(const std::string& strName) const
{
    std::vector<std::string> values;
    for (const auto& option : options)
    {
        if (option.first == strName)
        {
            values.push_back(option.second);
        }
    }
    return values;
}

// Stops at the first mistake, leaving in *pParsed the words sorted before it.
BOOL ParseArguments(const std::vector<std::string>& args, const std::vector<OPTION_KIND>& kinds,
                    PARSED_ARGS* pParsed, std::string* pstrProblem)
{
    *pParsed = PARSED_ARGS();
    BOOL bOptionsEnded = FALSE;
    for (size_t i = 0; i < args.size(); i++)
    {
        const std::string& strArg = args[i];
        // The size test keeps "-" and an empty word as operands, and guards the look at the first
        // character.
        if (bOptionsEnded || strArg.size() < 2 || strArg[0] != '-')
        {
            pParsed->operands.push_back(strArg);
            continue;
        }
        if (strArg == "--")
        {
            bOptionsEnded = TRUE;
            continue;
        }
        size_t nEquals = strArg.find('=');
        // Without '=' nEquals is npos and the whole word is the name; "--data=a=b" splits at the
        // first '=' into "--data" and "a=b".
        std::string strName = strArg.substr(0, nEquals);
        auto kind = std::find_if(kinds.begin(), kinds.end(),
                                 [&](const OPTION_KIND& one) { return strName == one.pszName; });
        if (kind == kinds.end())
        {
            *pstrProblem = "unknown option " + strName;
            return FALSE;
        }
        std::string strValue;
        if (!kind->bTakesValue)
        {
            if (nEquals != std::string::npos)
            {
                *pstrProblem = strName + " takes no value";
                return FALSE;
            }
        }
        else if (nEquals != std::string::npos)
        {
            strValue = strArg.substr(nEquals + 1);
        }
        else if (i + 1 < args.size())
        {
            // The next word is taken even if it starts with a dash, and the increment keeps the
            // loop from sorting it again.
            strValue = args[++i];
        }
        // Catches a last word with no value after it, "--data=" and an empty next word alike.
        if (kind->bTakesValue && strValue.empty())
        {
            *pstrProblem = strName + " needs a value";
            return FALSE;
        }
        pParsed->options.emplace_back(strName, strValue);
    }
    return TRUE;
}

// Knows no option kinds, so "-h" counts even where ParseArguments would take it as an option's
// value.
BOOL AsksForHelp(const std::vector<std::string>& args)
{
    for (const auto& strArg : args)
    {
        if (strArg == "--")
        {
            return FALSE;
        }
        if (strArg == "-h" || strArg == "--help")
        {
            return TRUE;
        }
    }
    return FALSE;
}

// Works on a copy; *pstrPath changes only when the whole path passes.
BOOL ParseMachinePath(const std::string& strTyped, WString* pstrPath, std::string* pstrWhy)
{
    WString str = FromUtf8(strTyped);
    std::replace(str.begin(), str.end(), u'/', u'\\');
    if (str.size() < 3 || str[1] != u':' || str[2] != u'\\')
    {
        *pstrWhy = "not a full path of the machine's drive, such as C:\\DOCS";
        return FALSE;
    }
    if (str[0] != u'C' && str[0] != u'c')
    {
        *pstrWhy = "the machine has no drive " + ToUtf8(str.substr(0, 2)) + ", only C:";
        return FALSE;
    }
    str[0] = u'C';
    while (str.size() > 3 && str.back() == u'\\')
    {
        str.pop_back();
    }
    size_t nStart = 3;
    while (nStart < str.size())
    {
        // The last component has no separator after it, so npos is cut to the size: for
        // "C:\DOCS\A" nEnd is 7, then 9, and nStart 10 ends the loop.
        size_t nEnd = std::min(str.find(u'\\', nStart), str.size());
        WString strComponent = str.substr(nStart, nEnd - nStart);
        if (!IsValidComponent(strComponent, FALSE))
        {
            *pstrWhy = strComponent.empty()
                           ? std::string("the path has an empty name between two separators")
                           : "\"" + ToUtf8(strComponent) + "\" is not a name the drive can hold";
            return FALSE;
        }
        nStart = nEnd + 1;
    }
    *pstrPath = str;
    return TRUE;
}

} // namespace quillbox
