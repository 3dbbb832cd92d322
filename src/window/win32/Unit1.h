// The main window TForm1 on Win32: its elements from the layout table, each event bound to its handler.
#pragma once

#include "layout.h"
#include "platform/win32/application.h"
#include "platform/win32/clientsocket.h"
#include "platform/win32/elements.h"
#include "platform/win32/files.h"
#include "window/common/formrules.h"
#include "window/common/formsettings.h"
#include "window/common/formview.h"

#include <memory>
#include <vector>

#include <windows.h>

// The main window: creates the elements, binds each event to its handler and
// gives the rules their view of the elements. No rules live here.
class TForm1 final : public FormView<TForm1> {
public:
    using Settings = FormSettings;

    TForm1();
    explicit TForm1(Settings settings);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle() const { return m_hwnd; }
    void Show();
    // The old class library's keys, ahead of the control that has the focus:
    // Tab and Shift+Tab in the table's tab order, Enter on a focused button.
    // True when the message was taken.
    bool PreTranslate(const MSG& msg);

    // The control id of a layout row: its place in the table from 100 on.
    static int ControlId(std::string_view name);

    // MessagingView and StatusView, beside those of FormView
    void SetEdit1Enabled(bool enabled) override { Edit1->SetEnabled(enabled); }
    void SetButton1Enabled(bool enabled) override { Button1->SetEnabled(enabled); }
    std::string Caption() const override;
    void SetCaption(const std::string& text) override;
    void SetImage1Visible(bool visible) override { Image1->SetVisible(visible); }
    void SetImage2Visible(bool visible) override { Image2->SetVisible(visible); }
    void ShowLabel19(const std::string& text, std::uint32_t background) override;

    const RunState& State() const { return m_rules.State(); }

private:
    // Before the elements, which are made as children of the window, in its
    // fonts, and kept here.
    std::vector<std::unique_ptr<win32::TControl>> m_elements; // in creation order
    std::vector<HFONT> m_fonts;
    HFONT m_formFont = nullptr;
    HBRUSH m_background = nullptr;
    HWND m_hwnd = nullptr;
    bool m_formSetUp = SetUpForm();

public:
    // Elements, made from their rows of the layout table in this order, which
    // must be the table's (a later one lies above an earlier one).
    win32::TLabel* Label1 = Make<win32::TLabel>("Label1");
    win32::TLabel* Label2 = Make<win32::TLabel>("Label2");
    win32::TLabel* Label3 = Make<win32::TLabel>("Label3");
    win32::TLabel* Label4 = Make<win32::TLabel>("Label4");
    win32::TLabel* Label5 = Make<win32::TLabel>("Label5");
    win32::TLabel* Label6 = Make<win32::TLabel>("Label6");
    win32::TLabel* Label7 = Make<win32::TLabel>("Label7");
    win32::TLabel* Label8 = Make<win32::TLabel>("Label8");
    win32::TLabel* Label9 = Make<win32::TLabel>("Label9");
    win32::TLabel* Label11 = Make<win32::TLabel>("Label11");
    win32::TLabel* Label16 = Make<win32::TLabel>("Label16");
    win32::TLabel* Label17 = Make<win32::TLabel>("Label17");
    win32::TLabel* Label18 = Make<win32::TLabel>("Label18");
    win32::TImage* Image1 = Make<win32::TImage>("Image1");
    win32::TLabel* Label19 = Make<win32::TLabel>("Label19");
    win32::TImage* Image2 = Make<win32::TImage>("Image2");
    win32::TLabel* Label21 = Make<win32::TLabel>("Label21");
    win32::TLabel* Label10 = Make<win32::TLabel>("Label10");
    win32::TLabel* Label12 = Make<win32::TLabel>("Label12");
    win32::TButton* Button1 = Make<win32::TButton>("Button1");
    win32::TMemo* Memo1 = Make<win32::TMemo>("Memo1");
    win32::TEdit* Edit2 = Make<win32::TEdit>("Edit2");
    win32::TEdit* Edit1 = Make<win32::TEdit>("Edit1");
    win32::TListBox* ListBox1 = Make<win32::TListBox>("ListBox1");
    win32::TButton* Button2 = Make<win32::TButton>("Button2");
    win32::TButton* Button3 = Make<win32::TButton>("Button3");
    win32::TEdit* Edit3 = Make<win32::TEdit>("Edit3");
    win32::TButton* Button4 = Make<win32::TButton>("Button4");
    win32::TEdit* Edit4 = Make<win32::TEdit>("Edit4");
    std::unique_ptr<TWinSocket> ClientSocket1;
    static constexpr UINT_PTR Timer1 = 1;

private:
    template <class Element> Element* Make(const char* name)
    {
        auto element = std::make_unique<Element>(m_hwnd, ControlId(name), Place(name));
        Element* raw = element.get();
        SetUp(*raw, layout::Find(name));
        m_elements.push_back(std::move(element));
        return raw;
    }
    static RECT Place(const char* name);
    bool SetUpForm();
    void SetUp(win32::TControl& element, const layout::Element& row);
    HFONT FontFor(const layout::Font& font);
    void ArrangeZOrder();
    void MoveFocus(bool forward);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Message(UINT msg, WPARAM wParam, LPARAM lParam);

    std::vector<win32::TControl*> m_tabOrder;
    std::uint32_t m_label19Background = 0;
    HWND m_lastFocus = nullptr;
    bool m_closing = false;

    win32::TFileSystem m_files;
    // Last: made on the views, the socket and the files, which come first.
    FormRules m_rules;
};
