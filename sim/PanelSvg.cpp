// The front panel drawn as SVG: the five slot LEDs and the power LED (a
// blinking one alternates its two colours), the capacity meter's ten
// segments, the battery switch and the ten boot LEDs.
#include <string>

#include "sim/PanelRecord.h"

namespace {

const char* fillOf(const std::string& name)
{
    if (name == "yellow") return "#f2c200";
    if (name == "red") return "#e02020";
    if (name == "green") return "#20c040";
    if (name == "off") return "#3a3a3a";
    return "#8080ff";  // a power value only the device knows how to light
}

std::string led(int x, int y, const std::string& shown, const std::string& label)
{
    const size_t slash = shown.find('/');
    const std::string first = shown.substr(0, slash);
    std::string out = "  <circle cx=\"" + std::to_string(x) + "\" cy=\"" + std::to_string(y) +
                      "\" r=\"14\" stroke=\"#111\" fill=\"" + fillOf(first) + "\">";
    if (slash != std::string::npos)
        out += "<animate attributeName=\"fill\" values=\"" + std::string(fillOf(first)) + ";" +
               fillOf(shown.substr(slash + 1)) + "\" dur=\"1.8s\" calcMode=\"discrete\" repeatCount=\"indefinite\"/>";
    out += "<title>" + label + ": " + shown + "</title></circle>\n";
    out += "  <text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y + 30) +
           "\" text-anchor=\"middle\">" + label + "</text>\n";
    return out;
}

std::string box(int x, int y, int w, int h, bool lit, const char* colour)
{
    return "  <rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(w) +
           "\" height=\"" + std::to_string(h) + "\" fill=\"" + (lit ? colour : "#3a3a3a") + "\"/>\n";
}

}  // namespace

std::string simPanelSvg(const SimPanelView& v)
{
    std::string out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"180\" viewBox=\"0 0 420 180\" "
        "font-family=\"sans-serif\" font-size=\"11\">\n"
        "  <rect x=\"0\" y=\"0\" width=\"420\" height=\"180\" rx=\"10\" fill=\"#202428\"/>\n"
        "  <g fill=\"#d0d0d0\">\n";
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s)
        out += led(40 + int(s) * 60, 40, v.slots[s], "slot " + std::to_string(s));
    out += led(370, 40, v.power, "power");
    // The meter lights a segment per ten percent, rounded.
    const int lit = v.meter < 0 ? 0 : (v.meter >= 100 ? 10 : (v.meter + 5) / 10);
    for (int i = 0; i < 10; ++i)
        out += box(26 + i * 24, 100, 20, 10, i < lit, "#20a0e0");
    out += "  <text x=\"270\" y=\"109\">meter: " + (v.meter < 0 ? std::string("off") : std::to_string(v.meter) + "%") +
           "</text>\n";
    out += "  <text x=\"340\" y=\"109\">battery: " + std::string(v.battery ? "on" : "off") + "</text>\n";
    for (int i = 0; i < 10; ++i)
        out += box(26 + i * 24, 140, 12, 12, (v.bootLeds >> i) & 1, "#ffa000");
    out += "  <text x=\"270\" y=\"150\">boot</text>\n  </g>\n</svg>\n";
    return out;
}
